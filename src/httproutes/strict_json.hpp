// Strict reading of a JSON object: one value at the start of a text whose members, at every
// level a shape describes, are all defined. The HTTP routes read their bodies this way and the
// policy command its file, so both refuse the same documents with the same messages.
//
// Stateless functions over constant shapes; safe to call from several threads at once.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace velk::httproutes {

// The members an object may hold at one level: each name (matched without regard to case) with
// the shape of its value's members, when the value is an object or a list of objects.
struct jsonShape {
  struct member {
    std::string_view name;
    const jsonShape* inner = nullptr;
  };
  std::vector<member> members;
};

// The first value of a text, and whether more than white space follows it.
struct firstJSONValue {
  base::Json value;
  bool trailing = false;
};

// Decodes the value at the start of `text` (`base::ParseFirst`) and checks the members of each
// object in it against `shape`; a value that is not an object is returned as it is, for the
// caller to judge. Text after the value is not an error here: `trailing` tells it. Errors: the
// decoder's ("unexpected end of JSON input", "invalid character ..."), or
// `json: unknown field "<name>"` for the first member the shape does not define.
base::Result<firstJSONValue> decodeFirstValue(std::string_view text, const jsonShape& shape);

// The members of a policy document and of its rules and their matches.
const jsonShape& policyDocumentShape();

}  // namespace velk::httproutes
