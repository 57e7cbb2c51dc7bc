/*
 * Holds the process-wide help printer in a function-local static, which exists from its first use
 * and stays empty until one is installed; a later install replaces the earlier printer.
 */
#include "app/cmddispatch/hooks.hpp"

namespace velk::app::cmddispatch {
namespace {

HelpPrinter& helpPrinter() {
  static HelpPrinter printer;
  return printer;
}

}  // namespace

void InstallHelpPrinter(HelpPrinter printer) { helpPrinter() = std::move(printer); }

bool HelpPrinterInstalled() { return static_cast<bool>(helpPrinter()); }

base::Error PrintHelpTopic(std::ostream& out, const std::vector<std::string>& words) {
  if (!helpPrinter()) return base::Error::New("help printer not installed");
  return helpPrinter()(out, words);
}

}  // namespace velk::app::cmddispatch
