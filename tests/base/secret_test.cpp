#include "base/secret.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace velk::base {
namespace {

// Placement storage lets the test read the object's own bytes after its destructor ran.
struct Slot {
  alignas(SecretString) unsigned char bytes[sizeof(SecretString)];
  SecretString* make(std::string_view text) { return new (bytes) SecretString(text); }
  bool holds(std::string_view text) const {
    return std::search(std::begin(bytes), std::end(bytes), text.begin(), text.end()) !=
           std::end(bytes);
  }
};

TEST(SecretString, WipesInlineBufferWhenDestroyed) {
  Slot slot;
  SecretString* s = slot.make("short-k3y");
  ASSERT_TRUE(slot.holds("short-k3y"));  // short text lives inside the object
  s->~SecretString();
  EXPECT_FALSE(slot.holds("short-k3y"));
}

TEST(SecretString, WipesMovedFromInlineBuffer) {
  for (bool assign : {false, true}) {
    SCOPED_TRACE(assign ? "move assignment" : "move construction");
    Slot slot;
    SecretString* s = slot.make("tiny-v4l");
    std::optional<SecretString> target;
    if (assign) {
      target.emplace("other");
      *target = std::move(*s);
    } else {
      target.emplace(std::move(*s));
    }
    EXPECT_EQ(*target, "tiny-v4l");
    EXPECT_FALSE(slot.holds("tiny-v4l"));
    s->~SecretString();
  }
}

TEST(SecretString, MoveAssignmentWipesTheTargetsOldHeapBuffer) {
  SecretString target(std::string(64, 'a'));
  const char* old = target.data();
  SecretString source(std::string(64, 'b'));
  target = std::move(source);
  EXPECT_EQ(target, std::string(64, 'b'));
  // The old buffer is either freed through the wiping allocator or kept, wiped, by the source.
  if (source.data() == old) {
    EXPECT_EQ(std::string_view(old, 64), std::string(64, '\0'));
  }
}

TEST(SecretString, Base64DecodeSecretMatchesTheByteDecoder) {
  for (std::string_view text :
       {"", "AA==", "/+7dzA==", "c2VjcmV0\r\nLXZhbHVl", "AA=", "A===", "ab$d", "AAAA=AAA"}) {
    SCOPED_TRACE(text);
    auto bytes = Base64Decode(text);
    auto secret = Base64DecodeSecret(text);
    ASSERT_EQ(secret.has_value(), bytes.has_value());
    if (bytes) {
      EXPECT_EQ(secret->view(),
                std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    } else {
      EXPECT_EQ(secret.error().message(), bytes.error().message());
    }
  }
}

TEST(SecretString, TakingAPlainStringWipesIt) {
  for (bool assign : {false, true}) {
    SCOPED_TRACE(assign ? "assignment" : "construction");
    std::string plain(40, 'x');
    SecretString s;
    if (assign) {
      s = std::move(plain);
    } else {
      s = SecretString(std::move(plain));
    }
    EXPECT_EQ(s, std::string(40, 'x'));
    EXPECT_EQ(std::string_view(plain.data(), 40), std::string(40, '\0'));
  }
}

TEST(SecretString, BehavesAsText) {
  SecretString s = std::string("abc");
  s += "def";
  s.append(std::string_view("ghi"));
  EXPECT_EQ(s.view(), "abcdefghi");
  EXPECT_EQ(s.str(), "abcdefghi");
  EXPECT_EQ(s, SecretString("abcdefghi"));
  std::string_view v = s;
  EXPECT_EQ(v, "abcdefghi");
  std::map<std::string, SecretString> env{{"A", "1"}};
  env["B"] = std::string(100, 'y');
  EXPECT_EQ(env["B"].size(), 100u);
  std::vector<SecretString> grow;
  for (int i = 0; i < 50; ++i) grow.emplace_back(std::string(i, 'z'));
  EXPECT_EQ(grow[49].size(), 49u);
}

}  // namespace
}  // namespace velk::base
