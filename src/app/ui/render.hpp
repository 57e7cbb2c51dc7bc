// Tone colouring of short badges ("[shared]", "[active]") and the interactive-writer test.
//
// This is the badge colouring only: the general output functions of the command line make
// their own colour decision (NO_COLOR, TERM and the writer), which the global no-colour switch
// does not reach. Stateless; safe to call from several threads.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "app/ui/family_types.hpp"

namespace velk::app::ui {

// The text in the tone's colour ("ok" green, "warn" yellow, "deny" red) when the output is
// interactive, colour is not disabled and NO_COLOR was empty (`NoColorEnv`); otherwise (or for
// another tone) the text unchanged. TERM is not consulted.
std::string Colorize(std::string_view text, std::string_view tone, const ColorOptions& opts);

// True only when the writer is itself an open file that is a terminal (by the environment bound
// to it).
bool IsInteractiveWriter(const std::ostream& out);
// True when NO_COLOR is set and not empty in the environment bound to the writer.
bool NoColorRequested(const std::ostream& out);

}  // namespace velk::app::ui
