// The JSON reply of `velk secret list`, written straight to text.
#pragma once

#include <string>
#include <vector>

#include "app/secretops/deps.hpp"

namespace velk::app::secretops {

// The JSON text of the list's payload {"secrets": [...]}: the bytes base::Encode gives the
// document of the views (`ToJson`), written without building it (a vault of thousands).
std::string encodeSecretList(const std::vector<MetadataView>& secrets);

}  // namespace velk::app::secretops
