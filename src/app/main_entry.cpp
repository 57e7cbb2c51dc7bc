#include "app/app.hpp"

namespace velk::app {

int Main(int, char**) { return 0; }

}  // namespace velk::app
