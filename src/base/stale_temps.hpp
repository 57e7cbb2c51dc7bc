#pragma once
// Clearing what killed writers left behind.
#include <string_view>

namespace velk::base {

// Removes from `dir` (not below it) the regular files of this user named `prefix` followed by
// `CreateTempFile`'s 16 lower-case hex digits that were last modified more than an hour ago: the
// temporary files of writers that were killed before they renamed them. Nothing else is touched;
// failures are ignored (the write that follows reports its own).
void RemoveStaleTempFiles(std::string_view dir, std::string_view prefix);

}  // namespace velk::base
