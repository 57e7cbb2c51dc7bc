// The former name of e2e_support.hpp, kept while files still include it.
#pragma once

#include "e2e_support.hpp"
