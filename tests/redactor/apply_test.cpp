#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/environment.hpp"
#include "oracle.hpp"
#include "random_text.hpp"
#include "redactor/redactor.hpp"

namespace velk::redactor {
namespace {

using oracle::MakeItem;
using oracle::Views;

// The real machine pretending to have `n` processors.
base::Environment WithProcessors(int n) {
  base::Environment env = base::Environment::System();
  env.processes.ProcessorCount = [n] { return n; };
  return env;
}

struct ApplyCase {
  std::string name;
  std::string input;
  std::vector<store::Item> items;
  std::string output;
  std::vector<std::string> matched;
};

TEST(Apply, Cases) {
  const std::vector<ApplyCase> cases = {
      {"five bytes stay", "key 12345 end", {MakeItem("a", "12345")}, "key 12345 end", {}},
      {"six bytes go", "key 123456 end", {MakeItem("a", "123456")}, "key [REDACTED] end", {"a"}},
      {"configuration stays",
       "host db.internal.example",
       {MakeItem("a", "db.internal.example", "configuration")},
       "host db.internal.example",
       {}},
      {"empty classification is confidential",
       "pw hunter22",
       {MakeItem("a", "hunter22", "")},
       "pw [REDACTED]",
       {"a"}},
      {"unknown classification is confidential",
       "pw hunter22",
       {MakeItem("a", "hunter22", "secret")},
       "pw [REDACTED]",
       {"a"}},
      {"unreserved value is raw, not url or json",
       "Ab0-._~Z and Ab0-._~Z",
       {MakeItem("a", "Ab0-._~Z")},
       "[REDACTED] and [REDACTED]",
       {"a"}},
      {"base64 of a value that needs no fill",
       "x aGVsbG8h= y",
       {MakeItem("a", "hello!")},
       "x [REDACTED_B64]= y",
       {"a"}},
      {"padded base64 with fill",
       "x c2VjcmV0MQ== y c2VjcmV0MQ z",
       {MakeItem("a", "secret1")},
       "x [REDACTED_B64] y [REDACTED_B64] z",
       {"a"}},
      {"url-safe base64",
       "t=_--__v-_ u=_--__v-_",
       {MakeItem("a", "\xff\xef\xbf\xfe\xff\xbf")},
       "t=[REDACTED_B64U] u=[REDACTED_B64U]",
       {"a"}},
      {"hex both cases",
       "6869646465 6e21 and 68696464656E21",
       {MakeItem("a", "hidden!")},
       "6869646465 6e21 and [REDACTED_HEX]",
       {"a"}},
      {"digits: lower and upper hex are equal",
       "313233343536",
       {MakeItem("a", "123456")},
       "[REDACTED_HEX]",
       {"a"}},
      {"query and path escaping",
       "q=p%40ss+w0rd%21 p=p@ss%20w0rd%21",
       {MakeItem("a", "p@ss w0rd!")},
       "q=[REDACTED_URL] p=[REDACTED_URL]",
       {"a"}},
      {"json body",
       R"({"v":"a\"b\\c\u003cd"})",
       {MakeItem("a", "a\"b\\c<d")},
       R"({"v":"[REDACTED_JSON]"})",
       {"a"}},
      {"longer value first",
       "token=prefix-secret-suffix and secret-",
       {MakeItem("short", "secret-"), MakeItem("long", "prefix-secret-suffix")},
       "token=[REDACTED] and [REDACTED]",
       {"long", "short"}},
      {"three in a row, one name",
       "abcdefabcdefabcdef",
       {MakeItem("a", "abcdef")},
       "[REDACTED][REDACTED][REDACTED]",
       {"a"}},
      {"names sorted by byte",
       "one111 two222 Zed333",
       {MakeItem("b", "two222"), MakeItem("a", "one111"), MakeItem("Z", "Zed333")},
       "[REDACTED] [REDACTED] [REDACTED]",
       {"Z", "a", "b"}},
      {"empty input", "", {MakeItem("a", "abcdef")}, "", {}},
      {"no items", "abcdef", {}, "abcdef", {}},
      {"item without value",
       "abcdef",
       {[] {
         store::Item it;
         it.Name = "a";
         return it;
       }()},
       "abcdef",
       {}},
      // A needle formed only by an earlier replacement is not looked for: "D]tail" appears
      // once "XYZ123456789" has become "[REDACTED]".
      {"joined text is not a new match",
       "XYZ123456789tail",
       {MakeItem("b", "D]tail"), MakeItem("a", "XYZ123456789")},
       "[REDACTED]tail",
       {"a"}},
      // A needle that also occurs in the input is replaced there, and still not across a marker.
      {"a present needle does not match joined text",
       "XYZ123456789tail D]tail",
       {MakeItem("b", "D]tail"), MakeItem("a", "XYZ123456789")},
       "[REDACTED]tail [REDACTED]",
       {"a", "b"}},
      // A value that is part of a marker text is not found inside the markers written for
      // other values, nor inside markers of its own equal forms.
      {"a needle inside a marker text",
       "XYZ123456789 EDACTED [REDACTED]",
       {MakeItem("b", "EDACTED"), MakeItem("a", "XYZ123456789")},
       "[REDACTED] [REDACTED] [R[REDACTED]]",
       {"a", "b"}},
      {"bracketed values",
       "k=[ab]cdeftail [ab]cdef[ab]cdef",
       {MakeItem("b", "D]tail"), MakeItem("a", "[ab]cdef")},
       "k=[REDACTED]tail [REDACTED][REDACTED]",
       {"a"}},
  };
  for (const ApplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    ApplyResult r = Apply(c.input, Views(c.items), oracle::System());
    EXPECT_EQ(r.Output, c.output);
    EXPECT_EQ(r.MatchedItems, c.matched);
    EXPECT_EQ(r.Redacted, !c.matched.empty());
    EXPECT_FALSE(r.Suppressed);
    EXPECT_EQ(r.Output, oracle::OracleApply(c.input, c.items).output);
  }
}

// Forms that cannot fit in the input are not searched for: those that just fit still are,
// also where the value itself is longer than the input (its final line ends taken off).
TEST(Apply, FormsAsLongAsTheInputAreFound) {
  const std::string value = "TOKEN-abc-123";
  const std::string longValue = value + std::string(40, '\n');
  const std::vector<ApplyCase> cases = {
      {"raw value is the input", value, {MakeItem("a", value)}, "[REDACTED]", {"a"}},
      {"base64 is the input", "VE9LRU4tYWJjLTEyMw==", {MakeItem("a", value)}, "[REDACTED_B64]",
       {"a"}},
      {"value without its line ends is the input",
       value,
       {MakeItem("a", longValue)},
       "[REDACTED]",
       {"a"}},
      {"a large value among short ones",
       "x " + value + " y",
       {MakeItem("big", std::string(4096, 'q') + value), MakeItem("a", value)},
       "x [REDACTED] y",
       {"a"}},
      {"one byte short", value.substr(1), {MakeItem("a", value)}, value.substr(1), {}},
  };
  for (const ApplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    ApplyResult r = Apply(c.input, Views(c.items), oracle::System());
    EXPECT_EQ(r.Output, c.output);
    EXPECT_EQ(r.MatchedItems, c.matched);
    EXPECT_EQ(r.Output, oracle::OracleApply(c.input, c.items).output);
  }
}

TEST(Apply, LeavesTheCallersListAlone) {
  std::vector<store::Item> items = {MakeItem("s", "short1"), MakeItem("l", "much-longer-1")};
  const std::vector<store::Item> before = items;
  Apply("short1 much-longer-1", Views(items), oracle::System());
  EXPECT_EQ(items, before);
}

// Forty items give more than 512 forms; with an input of 1 MiB or more the search is shared
// between threads. The result must not depend on it.
std::vector<store::Item> ManyItems() {
  std::vector<store::Item> items;
  for (int i = 0; i < 40; ++i) {
    items.push_back(MakeItem("item" + std::to_string(i), "value-" + std::to_string(1000 + i)));
  }
  items.push_back(MakeItem("b", "D]tail"));
  items.push_back(MakeItem("a", "XYZ123456789"));
  return items;
}

TEST(Apply, LargeInputGivesTheSameResultOnAnyNumberOfProcessors) {
  const std::vector<store::Item> items = ManyItems();
  for (size_t size : {size_t{(1 << 20) - 1}, size_t{1 << 20}, size_t{3 << 20}}) {
    SCOPED_TRACE(size);
    std::string input(size, '.');
    // Matches at the very start, at the end, on chunk borders and a joined-only needle.
    const std::string joined = "XYZ123456789tail";
    input.replace(0, joined.size(), joined);
    for (size_t at = 4096; at + 64 < size; at += size / 7 + 13) {
      const std::string v = "value-" + std::to_string(1000 + at % 40);
      input.replace(at, v.size(), v);
    }
    const std::string tailValue = "dmFsdWUtMTAwMA";  // unpadded base64 of "value-1000"
    input.replace(size - tailValue.size(), tailValue.size(), tailValue);

    const std::string expected = oracle::OracleApply(input, items).output;
    for (int procs : {1, 2, 8}) {
      ApplyResult r = Apply(input, Views(items), WithProcessors(procs));
      EXPECT_EQ(r.Output.size(), expected.size()) << procs;
      EXPECT_TRUE(r.Output == expected) << procs;
      EXPECT_EQ(r.Output.substr(0, 14), "[REDACTED]tail") << procs;
    }
  }
}

TEST(Apply, AgreesWithTheOracleOnRandomInputs) {
  for (uint64_t seed = 1; seed <= 3000; ++seed) {
    oracle::RandomText rnd(seed);
    const std::vector<store::Item> items = rnd.Items(1 + rnd.Below(6));
    const std::string input = rnd.Text(items, rnd.Below(300), false);
    const oracle::OracleResult want = oracle::OracleApply(input, items);
    const ApplyResult got = Apply(input, Views(items), oracle::System());
    ASSERT_EQ(got.Output, want.output) << "seed " << seed;
    ASSERT_EQ(got.MatchedItems, std::vector<std::string>(want.matched.begin(), want.matched.end()))
        << "seed " << seed;
  }
}

TEST(Apply, AgreesWithTheOracleOnMediumRandomInputs) {
  // Large enough to search with the compiled matcher.
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    oracle::RandomText rnd(seed);
    const std::vector<store::Item> items = rnd.Items(4 + rnd.Below(12));
    const std::string input = rnd.Text(items, 60000 + rnd.Below(20000), false);
    ASSERT_TRUE(Apply(input, Views(items), oracle::System()).Output ==
                oracle::OracleApply(input, items).output)
        << "seed " << seed;
  }
}

TEST(Apply, ManyValuesAgreeWithTheOracle) {
  // Enough forms that a text this short is searched without compiling them.
  oracle::RandomText rnd(5);
  const std::vector<store::Item> items = rnd.ManyItems(200);
  const std::string input = rnd.Text(items, 20000, false);
  const oracle::OracleResult want = oracle::OracleApply(input, items);
  const ApplyResult got = Apply(input, Views(items), oracle::System());
  EXPECT_TRUE(got.Output == want.output);
  EXPECT_EQ(got.MatchedItems, std::vector<std::string>(want.matched.begin(), want.matched.end()));
}

TEST(Apply, AgreesWithTheOracleOnLargeRandomInputs) {
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    oracle::RandomText rnd(seed);
    std::vector<store::Item> items = rnd.Items(45);
    const std::string input = rnd.Text(items, (1 << 20) + rnd.Below(4096), false);
    const std::string want = oracle::OracleApply(input, items).output;
    for (int procs : {1, 8}) {
      ASSERT_TRUE(Apply(input, Views(items), WithProcessors(procs)).Output == want)
          << "seed " << seed << " procs " << procs;
    }
  }
}

}  // namespace
}  // namespace velk::redactor
