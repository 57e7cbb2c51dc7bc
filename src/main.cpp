// The velk executable: the command line in the process's environment with the built-in settings.
#include "app/app.hpp"
#include "app/ui/settings.hpp"
#include "base/environment.hpp"

int main(int argc, char** argv) {
  // The one place that names the process's environment: everything below is handed it.
  velk::app::Main(argc, argv, velk::base::Env(), velk::app::ui::BuiltInSettings());
}
