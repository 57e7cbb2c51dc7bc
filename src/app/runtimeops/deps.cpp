#include "app/runtimeops/deps.hpp"

namespace velk::app::runtimeops {

Starter::~Starter() = default;
RuntimeClient::~RuntimeClient() = default;

}  // namespace velk::app::runtimeops
