// Files of assets/pi compiled into the program (by cmake/embed_assets.cmake).
#pragma once

#include <span>
#include <string_view>

namespace velk::agentconfig {

struct embeddedAsset {
  std::string_view name;
  std::string_view data;
};
// The embedded files in name order ("extension.js").
std::span<const embeddedAsset> piAssets();

}  // namespace velk::agentconfig
