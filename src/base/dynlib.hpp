// Shared libraries loaded when first needed.
//
// A library that only a few commands use (the HTTPS client's, the release archive reader's) is
// opened by those commands instead of with the executable: loading it and everything it links
// at every start would make each short run (a git hook, a status query) pay for mapping and
// relocating dozens of objects it never calls.
#pragma once

#include "base/error.hpp"

namespace velk::base {

// The handle of the shared library `soname`, opened with every symbol bound now and kept open
// for the rest of the process. Errors: "load <soname>: <loader message>".
Result<void*> OpenLibrary(const char* soname);

// The address of the function `name` in `library`. Errors: "load <name>: <loader message>".
Result<void*> LibrarySymbol(void* library, const char* name);

// Sets `fn` to the function `name` of `library`.
template <typename F>
Error BindFunction(void* library, const char* name, F*& fn) {
  Result<void*> at = LibrarySymbol(library, name);
  if (!at) return at.error();
  fn = reinterpret_cast<F*>(*at);
  return {};
}

}  // namespace velk::base

// A table of the functions a caller takes from one library, from a list macro that applies its
// argument to each function's name (`#define LIST(X) X(first) X(second)`):
//   struct table { LIST(VELK_LIBRARY_FUNCTION) };
// declares one pointer per function, named and typed as the library's header declares it, and
//   VELK_BIND_LIBRARY_FUNCTIONS(LIST, library, table, err)
// sets them all from `library` (a handle from OpenLibrary), leaving in `err` (a base::Error)
// the first function that could not be found.
#define VELK_LIBRARY_FUNCTION(fn) decltype(&::fn) fn = nullptr;
#define VELK_BIND_LIBRARY_FUNCTION_(fn) \
  if (!velkBindErr_)                    \
    velkBindErr_ = ::velk::base::BindFunction(velkBindLib_, #fn, velkBindTable_.fn);
#define VELK_BIND_LIBRARY_FUNCTIONS(LIST, library, table, err) \
  do {                                                         \
    void* velkBindLib_ = (library);                            \
    auto& velkBindTable_ = (table);                            \
    ::velk::base::Error& velkBindErr_ = (err);                 \
    LIST(VELK_BIND_LIBRARY_FUNCTION_)                          \
  } while (false)
