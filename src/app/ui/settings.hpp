// The settings a run of the command line is given at its start: the release downloads and trust
// roots, and the telemetry endpoint and privacy contact. The velk executable passes its built-in
// ones; test programs pass their own. A plain value, only read once made.
#pragma once

#include "release/artifacts.hpp"
#include "telemetry/client.hpp"

namespace velk::app::ui {

struct Settings {
  release::BuildSettings release;
  telemetry::BuildSettings telemetry;
};

// The texts built into this executable.
Settings BuiltInSettings();

}  // namespace velk::app::ui
