// The help topic texts compiled in from assets/help (see cmake/embed_assets.cmake).
#pragma once

#include <span>
#include <string_view>

namespace velk::app {

struct helpTopicAsset {
  std::string_view key;   // one or more lower-case words joined by one blank
  std::string_view text;  // the topic text, ending with a newline
};

// Every topic in the documented order.
std::span<const helpTopicAsset> helpTopicAssets();

}  // namespace velk::app
