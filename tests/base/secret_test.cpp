#include "base/secret.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <new>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json.hpp"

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

// Plain padded text takes a one-pass path: it and the quantum decoder agree on every form, the
// edges of padding and the bits a short last quantum leaves over included.
TEST(SecretString, Base64DecodeSecretMatchesTheByteDecoder) {
  for (std::string_view text :
       {"", "AA==", "/+7dzA==", "c2VjcmV0\r\nLXZhbHVl", "AA=", "A===", "ab$d", "AAAA=AAA", "QQ==",
        "QUI=", "QUJD", "QR==", "QUJ=", "====", "A=B=", "AB=C", "QQ==QUJD", "c2stMTIzNDU2Nzg5MA==",
        "c2stMTIzNDU2Nzg5MDE=", "c2stMTIzNDU2Nzg5MDEy", "c2stMTIzNDU2Nzg5MDEy\n", "c2st-_Iz", "QQ"}) {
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
  const std::string_view v(s);  // a view only when asked for
  EXPECT_EQ(v, "abcdefghi");
  std::map<std::string, SecretString> env{{"A", "1"}};
  env["B"] = std::string(100, 'y');
  EXPECT_EQ(env["B"].size(), 100u);
  std::vector<SecretString> grow;
  for (int i = 0; i < 50; ++i) grow.emplace_back(std::string(i, 'z'));
  EXPECT_EQ(grow[49].size(), 49u);
}

// No plain copy of the text is made unnoticed: it turns into a view or a std::string only when
// asked for by name.
static_assert(!std::is_convertible_v<const SecretString&, std::string_view>);
static_assert(!std::is_constructible_v<std::string, const SecretString&>);
static_assert(std::is_constructible_v<std::string_view, const SecretString&>);

// Nor is it ever printed: streaming one into a std::ostream or formatting one with fmt does not
// compile, while its view, asked for by name, does.
template <typename T>
concept Streamable = requires(std::ostream& out, const T& v) {
  out << v;
};
template <typename T>
concept Formattable = fmt::is_formattable<T>::value;
static_assert(!Streamable<SecretString>);
static_assert(!Formattable<SecretString>);
static_assert(!Formattable<const SecretString&>);
static_assert(Streamable<std::string_view> && Formattable<std::string_view>);

TEST(SecretString, ComparesAndOrdersWithPlainText) {
  std::map<SecretString, int, std::less<>> byToken{{SecretString("b"), 2}, {SecretString("a"), 1}};
  EXPECT_EQ(byToken.find(std::string_view("b"))->second, 2);
  EXPECT_EQ(byToken.find(std::string_view("c")), byToken.end());
  EXPECT_LT(SecretString("a"), std::string_view("b"));
  EXPECT_LT(std::string_view("a"), SecretString("b"));
  EXPECT_EQ(SecretString("a"), std::string("a"));
  EXPECT_NE(SecretString("a"), "b");
}

// A secret put into a JSON value is a JSON string, in both JSON flavours, never an array of
// character codes.
TEST(SecretString, GoesIntoJsonAsAString) {
  Json plain = SecretString("tok");
  EXPECT_EQ(plain.dump(), R"("tok")");
  OrderedJson ordered;
  ordered["token"] = SecretString(std::string(40, 'x'));
  ordered["list"].push_back(SecretString("v"));
  EXPECT_EQ(ordered.dump(), R"({"token":")" + std::string(40, 'x') + R"(","list":["v"]})");
  EXPECT_EQ(plain.get<SecretString>(), "tok");
}

}  // namespace
}  // namespace velk::base
