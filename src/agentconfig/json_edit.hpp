// Edits of a JSON document's text that keep every byte they do not change: members and elements
// are inserted, replaced or removed by splicing the text, so the rest of the document (member
// order, white space, the spelling of numbers) stays exactly as it was. New text copies the
// layout of its neighbours. Every function expects text that `base::Parse` accepts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace velk::agentconfig::jsonedit {

// A byte range [begin, end) of the document.
struct Span {
  size_t begin = 0;
  size_t end = 0;
};

// One member of an object: its decoded name and the ranges of its name and value.
struct Member {
  std::string name;
  Span key;
  Span value;
};

// The range of the document's one top-level value.
Span rootSpan(std::string_view doc);
// The members of the object at `object`, in document order.
std::vector<Member> members(std::string_view doc, Span object);
// The elements of the array at `array`, in document order.
std::vector<Span> elements(std::string_view doc, Span array);
// The value of the last member called `name` (the one a parser keeps).
std::optional<Span> findMember(std::string_view doc, Span object, std::string_view name);

// Sets the member `name` of the object at `object` to `value`: every member of that name gets
// the value, or a new member is added after the last one.
std::string setMember(std::string_view doc, Span object, std::string_view name,
                      const base::OrderedJson& value);
// Removes every member called `name` from the object at `object`.
std::string removeMember(std::string_view doc, Span object, std::string_view name);
// Appends `value` as the last element of the array at `array`.
std::string appendElement(std::string_view doc, Span array, const base::OrderedJson& value);
// Removes the elements at the given ranges (elements of the array at `array`).
std::string removeElements(std::string_view doc, Span array, const std::vector<Span>& drop);

}  // namespace velk::agentconfig::jsonedit
