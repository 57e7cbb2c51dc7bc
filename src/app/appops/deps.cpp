/*
 * Gives Starter's destructor its one out-of-line definition, with default behaviour.
 */
#include "app/appops/deps.hpp"

namespace velk::app::appops {

Starter::~Starter() = default;

}  // namespace velk::app::appops
