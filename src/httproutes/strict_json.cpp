/*
 * Reads the first JSON value of a text and refuses it if an object inside has a member that its
 * shape lacks. The parser runs first, so a syntax error is reported before an unknown field.
 */
#include "httproutes/strict_json.hpp"

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"

namespace velk::httproutes {
namespace {

// The first member of `value` (at any depth of the shape) that the shape does not define.
base::Error unknownMember(const base::Json& value, const jsonShape& shape) {
  // A list is checked item by item against the same shape, so "rules" needs no shape for the list
  // itself.
  if (value.is_array()) {
    for (const base::Json& item : value) {
      if (base::Error err = unknownMember(item, shape)) return err;
    }
    return {};
  }
  if (!value.is_object()) return {};
  for (const auto& [key, inner] : value.items()) {
    const jsonShape::member* found = nullptr;
    for (const jsonShape::member& m : shape.members) {
      if (base::EqualFold(key, m.name)) found = &m;
    }
    if (found == nullptr) return base::NewError("json: unknown field {}", base::Quote(key));
    // A member without an inner shape is accepted whatever its value holds.
    if (found->inner != nullptr) {
      if (base::Error err = unknownMember(inner, *found->inner)) return err;
    }
  }
  return {};
}

bool onlyJSONSpace(std::string_view s) { return s.find_first_not_of(" \t\r\n") == s.npos; }

}  // namespace

base::Result<firstJSONValue> decodeFirstValue(std::string_view text, const jsonShape& shape) {
  std::string_view rest;
  auto first = base::ParseFirst(text, &rest);
  if (!first) return base::Fail(first.error());
  firstJSONValue out{std::move(*first), !onlyJSONSpace(rest)};
  if (base::Error err = unknownMember(out.value, shape)) return base::Fail(err);
  return out;
}

// The shapes point at each other by address, so all three are static and the inner ones are built
// first.
const jsonShape& policyDocumentShape() {
  static const jsonShape match = {{{"consumer"}, {"secret"}, {"scope"}}};
  static const jsonShape rule = {
      {{"id"}, {"match", &match}, {"decision"}, {"ttl_s"}, {"max_concurrent"}, {"priority"}}};
  static const jsonShape document = {
      {{"version"}, {"rules", &rule}, {"updated_at"}, {"updated_by"}}};
  return document;
}

}  // namespace velk::httproutes
