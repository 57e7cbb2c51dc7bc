// Hooks through which command-family packages reach the command line's help printer without
// depending on `app`.
//
// The command line installs the printer once at start, before any command runs; afterwards the
// hook is only read, so reading it from several threads is safe.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace velk::app::cmddispatch {

// Writes the help topic named by the words (the root help for none) to the writer.
using HelpPrinter =
    std::function<base::Error(std::ostream& out, const std::vector<std::string>& words)>;

// Installs the command line's help printer.
void InstallHelpPrinter(HelpPrinter printer);
// Whether a help printer is installed (families fall back to their own help otherwise).
bool HelpPrinterInstalled();
// Calls the installed printer; without one, fails with "help printer not installed".
base::Error PrintHelpTopic(std::ostream& out, const std::vector<std::string>& words);

}  // namespace velk::app::cmddispatch
