/*
 * Opens the vault with the master password, reads the whole input stream and writes out what the
 * redactor makes of it, given the vault's items.
 */
#include "app/redact_cmd.hpp"

#include "app/secretops/values.hpp"
#include "app/stream_write.hpp"
#include "app/vault_access.hpp"
#include "redactor/redactor.hpp"

namespace velk::app {

base::Error redactCommand(const base::Context& ctx, std::istream& in, std::ostream& out) {
  auto vault = newVaultStoreFunc();
  if (!vault) return vault.error();
  auto password = loadMasterPassword();
  if (!password) return password.error();
  auto handle = openWithPasswordFunc(*vault, ctx, *password);
  if (!handle) return handle.error();

  // `in` is read only after the vault has opened.
  auto input = secretops::readAllInput(in);
  if (!input) return input.error();
  redactor::ApplyResult masked = redactor::Apply(input->view(), handle->ListItems());
  return writeString(out, masked.Output);
}

}  // namespace velk::app
