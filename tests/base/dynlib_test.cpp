#include "base/dynlib.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace velk::base {
namespace {

// A function bound from a library opened at run time is the library's own and can be called.
TEST(DynLib_Bind, LoadedFunctionIsCallable) {
  Result<void*> libc = OpenLibrary("libc.so.6");
  ASSERT_TRUE(libc) << libc.error().message();
  decltype(&std::strlen) length = nullptr;
  ASSERT_FALSE(BindFunction(*libc, "strlen", length));
  ASSERT_NE(length, nullptr);
  EXPECT_EQ(length("seven c"), 7u);
}

// A missing library or function is an error that names it and carries the loader's reason,
// and a failed lookup leaves the caller's pointer as it was.
TEST(DynLib_Bind, MissingLibraryOrFunctionIsNamed) {
  Result<void*> none = OpenLibrary("libvelk-no-such-library.so.9");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message().rfind("load libvelk-no-such-library.so.9: ", 0), 0u)
      << none.error().message();
  EXPECT_GT(none.error().message().size(), std::strlen("load libvelk-no-such-library.so.9: "));

  Result<void*> libc = OpenLibrary("libc.so.6");
  ASSERT_TRUE(libc) << libc.error().message();
  decltype(&std::strlen) fn = nullptr;
  Error err = BindFunction(*libc, "velk_no_such_function", fn);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("load velk_no_such_function: ", 0), 0u) << err.message();
  EXPECT_EQ(fn, nullptr);
}

}  // namespace
}  // namespace velk::base
