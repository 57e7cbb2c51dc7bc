#include "app/secretops/redact_cmd.hpp"

#include "app/cli/stream_write.hpp"
#include "app/secretops/set_cmd.hpp"
#include "app/secretops/values.hpp"
#include "redactor/redactor.hpp"

namespace velk::app::secretops {

base::Error redactCommand(const base::Context& ctx, std::istream& in, std::ostream& out) {
  auto handle = openVaultWithPasswordOnly(ctx);
  if (!handle) return handle.error();

  auto input = secretops::readAllInput(in);
  if (!input) return input.error();
  redactor::ApplyResult masked =
      redactor::Apply(input->view(), redactor::Secrets(handle->ListItems()));
  return writeString(out, masked.Output);
}

}  // namespace velk::app::secretops
