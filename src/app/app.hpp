// The command-line application.
#pragma once

namespace velk::app {

// Runs the command line and returns the process exit status.
int Main(int argc, char** argv);

}  // namespace velk::app
