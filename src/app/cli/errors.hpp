// The command line's error model: classified errors with stable E_ codes and exit statuses.
//
// Every failure of an invocation ends in `writeCLIError` and `appErrorExitCode`. Errors that
// already know their code carry an `appError` (made with `newAppError`); every other error is
// classified by identity first, then by the wording of its message.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace velk::app::cli {

inline constexpr std::string_view E_INTERNAL = "E_INTERNAL";
inline constexpr std::string_view E_USER_INPUT = "E_USER_INPUT";
inline constexpr std::string_view E_NOT_IN_REPO = "E_NOT_IN_REPO";
inline constexpr std::string_view E_PERMISSION = "E_PERMISSION";
inline constexpr std::string_view E_GRANT_DENIED = "E_GRANT_DENIED";
inline constexpr std::string_view E_VAULT_LOCKED = "E_VAULT_LOCKED";
inline constexpr std::string_view E_PASSWORD_WRONG = "E_PASSWORD_WRONG";
inline constexpr std::string_view E_DAEMON_UNREACHABLE = "E_DAEMON_UNREACHABLE";
inline constexpr std::string_view E_SCAN_INCOMPLETE = "E_SCAN_INCOMPLETE";
inline constexpr std::string_view E_REPO_LEAK = "E_REPO_LEAK";
inline constexpr std::string_view E_NOT_FOUND = "E_NOT_FOUND";

// A classified command-line error. Carried as the payload of a `base::Error` whose text is
// `Message`; it wraps no cause.
struct appError {
  std::string Code;     // "code"
  std::string Message;  // "message"
  std::string Hint;     // "hint", left out when empty

  // The JSON error envelope {"error":{...}} without the trailing newline.
  std::string jsonBytes() const;
};

// An error carrying an `appError` of that code and message.
base::Error newAppError(std::string_view code, std::string message);
// The same error with its hint set (an error without an `appError` is classified first).
base::Error withHint(const base::Error& err, std::string hint);

// The `appError` for any error (none for success), by the rules: an `appError` in the chain;
// an `AuthorizationError`; the vault's not-initialised and wrong-password errors; missing
// items; then the message rules for user input and daemon trouble; else E_INTERNAL.
std::optional<appError> classifyAppError(const base::Error& err);
bool looksLikeUserInputError(std::string_view message);
bool looksLikeDaemonError(std::string_view message);

// The error to report for a reference to an existing item that the project does not see (a
// `store::ReferenceNotExposedError` in `err`'s chain): E_USER_INPUT with the vault's message and
// the hint to expose the item; an empty error when `err` is no such refusal.
base::Error unexposedReferenceError(const base::Error& err);

// 0 for success, else the exit status of the error's code (1 for a code not in the table).
int appErrorExitCode(const base::Error& err);
int exitCodeForCode(std::string_view code);

// Writes the error as the JSON envelope or as the message line and the hint line. Nothing
// for an absent writer or no error; write errors are ignored.
void writeCLIError(std::ostream* out, const base::Error& err, bool json);

// True when any of velk's own words (`velkWordCount`: not those that belong to a child after
// "--" or after an app's name) is exactly -json or --json, or one of them with "=true".
bool argsRequestJSON(const std::vector<std::string>& args);

// Rewrites the one-dash flag names in the flag parser's own messages to the two-dash form
// ("flag provided but not defined: -foo" -> "... --foo"). Other text, and one-letter names,
// stay as they are. The code and hint of a classified error are kept.
base::Error rewriteFlagDashForm(const base::Error& err);
std::string rewriteFlagDashFormString(std::string_view text);

}  // namespace velk::app::cli
