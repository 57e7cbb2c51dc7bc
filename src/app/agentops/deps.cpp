/*
 * Defines the destructor of the daemon starter type out of line.
 */
#include "app/agentops/deps.hpp"

namespace velk::app::agentops {

Starter::~Starter() = default;

}  // namespace velk::app::agentops
