// Reading a backup's recovery passphrase from exactly one of standard input, an inherited file
// descriptor or an environment variable; never from the command line.
//
// The two descriptor steps come in a `passphraseSources` record (tests pass their own);
// `readPassphrase` itself keeps no state.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/secret.hpp"

namespace velk::app::cli {

// The most bytes read from standard input or a descriptor.
inline constexpr size_t kPassphraseReadLimit = 4096;

// Where the standard-input and descriptor sources read from.
struct passphraseSources {
  // The descriptor the standard-input source reads from. It is not closed.
  int stdinFD = 0;
  // Takes over the descriptor the fd source names; -1 for none. The descriptor returned is read
  // and then closed (default: the descriptor itself, not a copy).
  std::function<int(int fd)> openFD = [](int fd) { return fd; };
};

// The passphrase from the one source asked for: `fromStdin`, `fd` when 0 or more, or
// `envValue` when not empty. Trailing CR and LF are removed; nothing else is trimmed. Errors:
// "passphrase is required; use --recovery-passphrase-stdin, --recovery-passphrase-fd N, or set
// <env>", "specify exactly one passphrase source (--recovery-passphrase-stdin,
// --recovery-passphrase-fd, or <env>)", "read passphrase from stdin: ...", "could not open fd
// N for passphrase", "read passphrase from fd N: ...", "passphrase must not be empty". An
// empty `envName` reads as "VELK_BACKUP_PASSPHRASE".
base::Result<base::SecretString> readPassphrase(bool fromStdin, int fd, std::string_view envValue,
                                                std::string_view envName,
                                                const passphraseSources& from = {});

}  // namespace velk::app::cli
