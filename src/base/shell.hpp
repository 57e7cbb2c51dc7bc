// Words quoted for a POSIX shell, for commands a user is told to paste, and the judgement of
// the bash scripts velk writes for itself.
//
// Stateless; safe to call from several threads.
#pragma once

#include <string>
#include <string_view>

namespace velk::base {

// `text` in single quotes, each `'` written as `'\''`.
std::string ShellSingleQuote(std::string_view text);

// `word` as it is when it is not empty and holds only ASCII letters, digits and `_-./:@%+=,`,
// else `ShellSingleQuote(word)`, so a name taken from a file cannot smuggle a second command
// into a hint.
std::string ShellWord(std::string_view word);

// What a file found at the path of one of velk's own bash scripts (an agent wrapper, an app
// launcher) is. Every such script begins "#!/usr/bin/env bash", then its marker line, and ends
// with an `exec` line and a newline.
enum class ManagedScript {
  foreign,   // someone else's file: never overwritten
  complete,  // velk's script, whole
  torn,      // velk's script cut short by a crash or a full disk, or an empty file
};
// Text with the marker is velk's: complete when it holds a whole `exec` line (newline
// included), else torn. Text without it is torn only when it is a beginning (possibly empty) of
// the script's first two lines, else foreign.
ManagedScript ClassifyManagedScript(std::string_view text, std::string_view marker);

}  // namespace velk::base
