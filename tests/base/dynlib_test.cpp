#include "base/dynlib.hpp"

#include <gtest/gtest.h>

#include <cstring>

// Declared for its type only: no library defines it.
extern "C" int velk_dynlib_test_missing(int);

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

// A table bound from a list: every function found is set; the error names the first one that
// is missing.
#define VELK_TEST_PRESENT(X) X(strlen) X(strcmp)
#define VELK_TEST_WITH_MISSING(X) X(strlen) X(velk_dynlib_test_missing) X(strcmp)
struct presentTable {
  VELK_TEST_PRESENT(VELK_LIBRARY_FUNCTION)
};
struct missingTable {
  VELK_TEST_WITH_MISSING(VELK_LIBRARY_FUNCTION)
};

TEST(DynLib_Bind, TableFromAList) {
  Result<void*> libc = OpenLibrary("libc.so.6");
  ASSERT_TRUE(libc) << libc.error().message();

  presentTable present;
  Error err;
  VELK_BIND_LIBRARY_FUNCTIONS(VELK_TEST_PRESENT, *libc, present, err);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(present.strlen("abc"), 3u);
  EXPECT_LT(present.strcmp("a", "b"), 0);

  missingTable missing;
  VELK_BIND_LIBRARY_FUNCTIONS(VELK_TEST_WITH_MISSING, *libc, missing, err);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("load velk_dynlib_test_missing: ", 0), 0u) << err.message();
  EXPECT_NE(missing.strlen, nullptr);
  EXPECT_EQ(missing.velk_dynlib_test_missing, nullptr);
}

}  // namespace
}  // namespace velk::base
