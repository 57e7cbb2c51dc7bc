/*
 * Defines the starter's destructor out of line with default behaviour.
 */
#include "app/sessionops/deps.hpp"

namespace velk::app::sessionops {

Starter::~Starter() = default;

}  // namespace velk::app::sessionops
