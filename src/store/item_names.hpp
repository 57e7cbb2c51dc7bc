// Which texts may name an item.
//
// Item names are listed, printed and audited, so they must not carry terminal controls or a
// value. Plain functions without state; safe from any thread.
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace velk::store {

// Why `name` (already trimmed) cannot name an item, or nothing: a C0 or C1 control character
// or DEL ("item name must not contain control characters"), bytes that are not UTF-8 ("item
// name must be valid UTF-8 text"), or an "=" ("item name must not contain "=" (NAME=VALUE
// would store the value in the name)"). The messages never repeat the name, which may hold a
// value.
base::Error ValidateItemName(std::string_view name);

}  // namespace velk::store
