#include "app/cli/release_keys.hpp"

#include "base/text.hpp"
#include "runtime/version.hpp"

namespace velk::app {

std::vector<base::Bytes> PinnedPublicKeys() {
  std::vector<base::Bytes> keys;
  std::string text = base::TrimSpace(runtime::ReleasePublicKeysText());
  if (text.empty()) return keys;
  for (const std::string& entry : base::Split(text, ",")) {
    std::string hex = base::TrimSpace(entry);
    if (hex.empty()) continue;
    auto key = base::HexDecode(hex);
    if (key && key->size() == 32) keys.push_back(std::move(*key));
  }
  return keys;
}

}  // namespace velk::app
