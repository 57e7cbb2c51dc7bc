/*
 * Gathers the built-in release and telemetry settings into one value.
 */
#include "app/ui/settings.hpp"

namespace velk::app::ui {

Settings BuiltInSettings() {
  return Settings{release::BuiltInSettings(), telemetry::BuiltInSettings()};
}

}  // namespace velk::app::ui
