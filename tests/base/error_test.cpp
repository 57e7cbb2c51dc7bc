/*
 * Checks that an error keeps its cause as context is put around it: each wrap adds text at the
 * front, while Is and As still reach the sentinel or payload underneath. An Error converts to true
 * when it holds a failure, so EXPECT_FALSE on one asserts success.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace velk::base {
namespace {

inline const Error ErrThing = Error::Sentinel("item not found");

struct Typed {
  int code;
};

TEST(Error, SuccessIsEmpty) {
  Error e;
  EXPECT_TRUE(e.ok());
  EXPECT_FALSE(e);
  EXPECT_EQ(e.message(), "");
  EXPECT_FALSE(Wrap(e, "ctx"));
}

TEST(Error, WrapKeepsIdentityAndText) {
  Error w = Wrap(Wrap(ErrThing, "read vault"), "open");
  EXPECT_EQ(w.message(), "open: read vault: item not found");
  EXPECT_TRUE(Is(w, ErrThing));
  // Equal text does not make two errors equal: a second sentinel built from the same words must
  // not match the first.
  EXPECT_FALSE(Is(w, Error::Sentinel("item not found")));
  Error f = Errorf(ErrThing, "stat audit log: {}", ErrThing);
  EXPECT_EQ(f.message(), "stat audit log: item not found");
  EXPECT_TRUE(Is(f, ErrThing));
  EXPECT_TRUE(Unwrap(f).SameAs(ErrThing));
}

TEST(Error, PayloadFoundThroughWraps) {
  Error t = Error::WithPayload(Typed{7}, "typed failure", ErrThing);
  Error w = Wrap(t, "outer");
  const Typed* p = As<Typed>(w);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->code, 7);
  EXPECT_TRUE(Is(w, ErrThing));
  EXPECT_EQ(As<int>(w), nullptr);
}

TEST(Error, JoinSkipsSuccessAndMatchesEveryCause) {
  Error other = Error::New("other");
  Error j = Error::Join({Error{}, ErrThing, other});
  EXPECT_EQ(j.message(), "item not found\nother");
  EXPECT_TRUE(Is(j, ErrThing));
  EXPECT_TRUE(Is(j, other));
  EXPECT_FALSE(Error::Join({Error{}, Error{}}));
}

}  // namespace
}  // namespace velk::base
