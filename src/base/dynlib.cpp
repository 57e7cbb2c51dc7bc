#include "base/dynlib.hpp"

#include <dlfcn.h>

#include "base/thread_annotations.hpp"

namespace velk::base {

namespace {

// dlerror's text belongs to the calling thread until the next loader call; the lock keeps the
// call and the read of its message together.
Mutex loaderMu;

std::string loaderMessage() {
  const char* text = ::dlerror();
  return text != nullptr ? text : "unknown error";
}

}  // namespace

Result<void*> OpenLibrary(const char* soname) {
  MutexLock lock(loaderMu);
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return Fail(NewError("load {}: {}", soname, loaderMessage()));
  return handle;
}

Result<void*> LibrarySymbol(void* library, const char* name) {
  MutexLock lock(loaderMu);
  (void)::dlerror();
  void* at = ::dlsym(library, name);
  if (at == nullptr) return Fail(NewError("load {}: {}", name, loaderMessage()));
  return at;
}

}  // namespace velk::base
