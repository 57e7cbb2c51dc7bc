/*
 * Turns an error chain into an application error with a code, message and hint, and that code into
 * the process exit status. classifyAppError tries the most reliable evidence first: an appError
 * already in the chain, then known typed errors, and last the wording of the message. The first
 * match wins, so the order of the tests is part of the behaviour. The functions that build errors
 * here attach an appError as payload, which lets later classification return it unchanged.
 */
#include <fmt/format.h>

#include <array>
#include <utility>

#include "app/cli/errors.hpp"
#include "app/cli/vault_access.hpp"
#include "base/text.hpp"
#include "brokerops/authorization_error.hpp"
#include "daemonclient/client.hpp"
#include "store/bindings.hpp"
#include "store/errors.hpp"
#include "store/password_policy.hpp"

namespace velk::app::cli {
namespace {

bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

// The node in `err`'s chain that carries a payload of type T, depth first.
template <typename T>
const base::Error* nodeWithPayload(const base::Error& err) {
  // Gives the node itself and not just the payload, so the caller can use that node's own message.
  // The pointer refers into `err` and is valid only as long as `err` is.
  if (!err) return nullptr;
  if (const std::any* p = err.payload(); p && std::any_cast<T>(p)) return &err;
  for (const base::Error& cause : err.causes()) {
    if (const base::Error* found = nodeWithPayload<T>(cause)) return found;
  }
  return nullptr;
}

appError classified(std::string_view code, std::string message, std::string hint = {}) {
  return appError{std::string(code), std::move(message), std::move(hint)};
}

}  // namespace

base::Error newAppError(std::string_view code, std::string message) {
  appError e{std::string(code), message, {}};
  return base::Error::WithPayload(std::move(e), std::move(message));
}

// Classifies first, so even an unrecognised error gains a code, E_INTERNAL, along with the hint. A
// previous hint is replaced. The new error does not carry the old one as a cause, so tests for the
// original sentinel no longer match it. No error in means no error out.
base::Error withHint(const base::Error& err, std::string hint) {
  std::optional<appError> e = classifyAppError(err);
  if (!e) return err;
  e->Hint = std::move(hint);
  std::string text = e->Message;
  return base::Error::WithPayload(std::move(*e), std::move(text));
}

// Returns an empty error when the chain holds no ReferenceNotExposedError, so callers can test the
// result. The original is kept as the cause.
base::Error unexposedReferenceError(const base::Error& err) {
  const auto* hidden = base::As<store::ReferenceNotExposedError>(err);
  if (hidden == nullptr) return {};
  std::string name = base::TrimSpace(hidden->ItemName);
  // Without an item name the reference stands in, less its "@": "@db" suggests exposing db. If
  // both are blank, the hint shows a placeholder.
  if (name.empty()) {
    name = base::TrimSpace(hidden->Reference);
    if (!name.empty() && name.front() == '@') name.erase(0, 1);
  }
  std::string hint =
      name.empty()
          ? "run `velk secret expose --project-root . <NAME>` to expose the existing secret to "
            "this project"
          : fmt::format(
                "run `velk secret expose --project-root . {}` to expose this existing secret to "
                "the project",
                name);
  std::string message = err.message();
  appError e{std::string(E_USER_INPUT), message, std::move(hint)};
  return base::Error::WithPayload(std::move(e), std::move(message), err);
}

// Depends on the wording of messages made elsewhere: "--import requires a value" contains
// "requires " and so becomes E_USER_INPUT. Rewording such a message can change the exit status.
bool looksLikeUserInputError(std::string_view message) {
  std::string lower = base::ToLower(message);
  if (base::HasPrefix(lower, "unknown command") || base::HasPrefix(lower, "usage:")) return true;
  return containsAny(lower, {"flag provided but not defined", "invalid value", "requires ",
                             "missing ", "not in a git repository", "refusing to overwrite"});
}

bool looksLikeDaemonError(std::string_view message) {
  std::string lower = base::ToLower(message);
  // The word "daemon" is required as well, so a refused connection to something else is not blamed
  // on the daemon.
  if (lower.find("daemon") == std::string::npos) return false;
  return containsAny(lower, {"not reachable", "unreachable", "connection refused", "dial unix"});
}

std::optional<appError> classifyAppError(const base::Error& err) {
  if (!err) return std::nullopt;
  // An error that was already given a code keeps it, whatever else is in its chain.
  if (const appError* e = base::As<appError>(err)) return *e;
  if (const auto* denied = base::As<brokerops::AuthorizationError>(err)) {
    return classified(E_GRANT_DENIED, denied->Error(), denied->CLIHint());
  }
  const std::string& text = err.message();
  // The missing-file case is tested inside this one because it meets both conditions and must not
  // get the setup hint.
  if (base::Is(err, store::ErrVaultNotInitialized)) {
    // Only a previous or damaged copy is left: the message names the repair, and a new vault
    // would overwrite that copy.
    if (base::Is(err, store::ErrVaultFileMissing)) return classified(E_VAULT_LOCKED, text);
    return classified(E_VAULT_LOCKED, text, "run velk setup or set VELK_MASTER_PASSWORD");
  }
  if (base::Is(err, store::ErrInvalidMasterPassword)) return classified(E_PASSWORD_WRONG, text);
  if (base::Is(err, store::ErrMasterPasswordEdgeBlanks)) {
    return classified(E_USER_INPUT, text,
                      "choose a master password without leading or trailing white space; "
                      "nothing was changed");
  }
  // No master password to open the vault with, and no other way to unlock it: the vault stays
  // locked (a permission failure, whatever the command wrapped around it).
  // The hint says how to give the password without leaving it in the shell's history.
  if (base::Is(err, ErrMasterPasswordRequired) || base::Is(err, store::ErrKeyringUnavailable)) {
    return classified(E_VAULT_LOCKED, text, std::string(kMasterPasswordHint));
  }
  // Before the generic not-found rule, which the same error also meets.
  if (const base::Error* node = nodeWithPayload<store::MissingBindingItemError>(err)) {
    const auto* missing = std::any_cast<store::MissingBindingItemError>(node->payload());
    // Takes the message of the inner node, so text that callers wrapped around it is left out.
    return classified(E_NOT_FOUND, node->message(),
                      "run `velk secret add --vault-only " + missing->ItemName +
                          "` to create the vault item, then retry the command");
  }
  if (base::Is(err, store::ErrItemNotFound)) return classified(E_NOT_FOUND, text);
  // No daemon answers, whether or not the wording says so (a socket path without "daemon").
  if (base::As<daemonclient::DaemonUnreachable>(err)) return classified(E_DAEMON_UNREACHABLE, text);
  // Wording is consulted only after the typed tests have failed; what matches neither list is
  // internal.
  if (looksLikeUserInputError(text)) return classified(E_USER_INPUT, text);
  if (looksLikeDaemonError(text)) return classified(E_DAEMON_UNREACHABLE, text);
  return classified(E_INTERNAL, text);
}

int exitCodeForCode(std::string_view code) {
  // The size must equal the number of entries. One too small does not compile; one too large adds
  // an entry with an empty name and status 0, which would report success for an empty code. A code
  // not in the table gives 1.
  static constexpr std::array<std::pair<std::string_view, int>, 11> table = {{
      {E_INTERNAL, 1},
      {E_USER_INPUT, 2},
      {E_NOT_IN_REPO, 2},
      {E_PERMISSION, 3},
      {E_GRANT_DENIED, 3},
      {E_VAULT_LOCKED, 3},
      {E_PASSWORD_WRONG, 3},
      {E_DAEMON_UNREACHABLE, 4},
      {E_SCAN_INCOMPLETE, 4},
      {E_REPO_LEAK, 5},
      {E_NOT_FOUND, 6},
  }};
  for (const auto& [name, status] : table) {
    if (name == code) return status;
  }
  return 1;
}

// Zero is returned only for no error, since neither the table nor its fallback contains a zero.
int appErrorExitCode(const base::Error& err) {
  std::optional<appError> e = classifyAppError(err);
  return e ? exitCodeForCode(e->Code) : 0;
}

}  // namespace velk::app::cli
