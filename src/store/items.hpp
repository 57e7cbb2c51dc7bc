// The result record of capturing a value, and how a capture reaches a project.
//
// Plain values: copy them freely.
#pragma once

#include <string>

#include "base/json.hpp"

namespace velk::store {

// Whether `Handle::Capture` also exposes the stored item to the project under an alias.
enum class CaptureBind { no, yes };

// What a capture stored and how the caller should refer to it.
struct CaptureResult {
  std::string Reference;  // "reference": the alias when bound, else the item name
  std::string Alias;      // "alias", left out when empty
  std::string ItemName;   // "item_name"
  std::string ItemKind;   // "item_kind"

  friend bool operator==(const CaptureResult&, const CaptureResult&) = default;
};

// Members in declaration order.
base::OrderedJson ToJson(const CaptureResult& v);

}  // namespace velk::store
