#include <gtest/gtest.h>

#include <random>

#include "base/crypto.hpp"
#include "reposcan/internal.hpp"
#include "scan_support.hpp"

namespace velk::reposcan {
namespace {

// The compiled matcher against the needle-by-needle search, on random texts that hold some
// forms of some values, values that share prefixes, and two items with one value.
TEST(ItemMatcher, AgreesWithTheNeedleByNeedleSearch) {
  std::mt19937 rng(20240611);
  const std::string alphabet = "abcdefXYZ0123456789-_/+=%&#;";
  auto randomText = [&](size_t n) {
    std::string s(n, ' ');
    for (char& c : s) c = alphabet[rng() % alphabet.size()];
    return s;
  };
  std::vector<store::Item> items;
  for (int i = 0; i < 40; ++i) {
    items.push_back(MakeItem("ITEM" + std::to_string(i), randomText(6 + rng() % 20)));
  }
  items.push_back(MakeItem("PREFIX", items[3].Value->substr(0, 6) + "tail!"));
  items.push_back(MakeItem("TWIN", *items[5].Value));

  compiledItems compiled = compileItems(Views(items));
  ASSERT_EQ(compiled.items.size(), items.size());
  std::vector<std::vector<std::string>> needles, wrapped;
  for (const compiledItem& c : compiled.items) {
    needles.push_back(c.needles);
    wrapped.push_back(c.wrapped);
  }
  const matchPlan fast(std::move(compiled.items), ByteIndex);
  std::vector<compiledItem> again;
  for (size_t i = 0; i < items.size(); ++i) {
    again.emplace_back(items[i].Name, needles[i], wrapped[i]);
  }
  const matchPlan slow(std::move(again),
                       [](std::string_view h, std::string_view n) { return ByteIndex(h, n); });

  auto scratch = fast.NewScratch();
  std::vector<uint32_t> got, want;
  for (int round = 0; round < 300; ++round) {
    std::string text = randomText(rng() % 5000);
    for (int k = rng() % 4; k > 0; --k) {
      const auto& forms = needles[rng() % needles.size()];
      const std::string& form = forms[rng() % forms.size()];
      text.insert(rng() % (text.size() + 1), form);
    }
    fast.Hits(text, scratch.get(), got);
    slow.Hits(text, nullptr, want);
    ASSERT_EQ(got, want) << "round " << round;
  }

  // Both twins hit together; an empty text hits nothing.
  fast.Hits("x" + *items[5].Value + "x", scratch.get(), got);
  EXPECT_EQ(got, (std::vector<uint32_t>{5, 41}));
  fast.Hits("", scratch.get(), got);
  EXPECT_TRUE(got.empty());
}

// A file holding the output of `base64 .env`, `openssl base64`, `xxd -p` or hex with CR LF line
// ends of a file that holds a value, at any offset: the value is found whatever the column its
// encoding is broken at, with the matcher and with a caller's own search.
TEST(ItemMatcher, FindsEncodingsBrokenIntoLines) {
  const std::string value = "wrapped-Secret-0123456789abcdef";
  const std::vector<store::Item> items = {MakeItem("OTHER", "unrelated-value-77"),
                                          MakeItem("WRAPPED", value)};
  auto wrap = [](const std::string& text, size_t width, const std::string& lineEnd) {
    std::string out;
    for (size_t i = 0; i < text.size(); i += width) out += text.substr(i, width) + lineEnd;
    return out;
  };
  for (bool ownSearch : {false, true}) {
    compiledItems compiled = compileItems(Views(items));
    const matchPlan plan(std::move(compiled.items),
                         ownSearch ? IndexFunc([](std::string_view h, std::string_view n) {
                           return ByteIndex(h, n);
                         })
                                   : IndexFunc(ByteIndex));
    auto scratch = plan.NewScratch();
    std::vector<uint32_t> got;
    for (size_t offset = 0; offset < 40; ++offset) {
      const std::string file = "# env\n" + std::string(offset, 'k') + "=" + value + "\n";
      const std::string b64 = base::Base64Encode(file);
      std::string hex = base::HexEncode(file);
      for (const std::string& text :
           {wrap(b64, 76, "\n"), wrap(b64, 64, "\n"), wrap(b64, 76, "\r\n"), wrap(hex, 60, "\n"),
            wrap(hex, 32, "\r\n"), wrap(b64, 5, "\n")}) {
        plan.Hits("out:\n" + text, scratch.get(), got);
        EXPECT_EQ(got, std::vector<uint32_t>{1}) << offset << " " << ownSearch << "\n" << text;
      }
    }
    // Base64 of another text stays unmatched.
    plan.Hits(wrap(base::Base64Encode("# env\nk=" + value.substr(1) + "\n"), 76, "\n"),
              scratch.get(), got);
    EXPECT_TRUE(got.empty());
  }
}

// A value of several lines (a PEM key, a certificate) is found in a file with the other line
// ends as well: a value stored with LF in a file checked out with CR LF, and the reverse, raw
// and JSON-escaped, with the matcher and with a caller's own search. A value of one line gets no
// further needles, and a text that only shares the lines' contents stays unmatched.
TEST(ItemMatcher, FindsValuesOfSeveralLinesWithEitherLineEnd) {
  const std::string lf =
      "-----BEGIN KEY-----\nMIIBOgIBAAJBAKj34Gkx\nFhD90vcNLYLInFEX\n-----END KEY-----";
  std::string crlf;
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  auto jsonBody = [](const std::string& v) {
    std::string out;
    for (char c : v)
      out += c == '\n' ? std::string("\\n") : c == '\r' ? std::string("\\r") : std::string(1, c);
    return out;
  };
  struct Case {
    std::string name, stored, text;
    bool found;
  };
  const std::vector<Case> cases = {
      {"LF value, LF file", lf, "key: |\n" + lf + "\n", true},
      {"LF value, CR LF file", lf, "key: |\r\n" + crlf + "\r\n", true},
      {"CR LF value, LF file", crlf, "key: |\n" + lf + "\n", true},
      {"CR LF value, CR LF file", crlf, crlf, true},
      {"LF value, CR LF escaped in JSON", lf, "{\"k\": \"" + jsonBody(crlf) + "\"}", true},
      {"CR LF value, LF escaped in JSON", crlf, "{\"k\": \"" + jsonBody(lf) + "\"}", true},
      {"lines joined by blanks", lf, "MIIBOgIBAAJBAKj34Gkx FhD90vcNLYLInFEX", false},
  };
  for (const Case& c : cases) {
    const std::vector<store::Item> items = {MakeItem("OTHER", "unrelated-value-77"),
                                            MakeItem("PEM", c.stored)};
    for (bool ownSearch : {false, true}) {
      compiledItems compiled = compileItems(Views(items));
      const matchPlan plan(std::move(compiled.items),
                           ownSearch ? IndexFunc([](std::string_view h, std::string_view n) {
                             return ByteIndex(h, n);
                           })
                                     : IndexFunc(ByteIndex));
      std::vector<uint32_t> got;
      plan.Hits(c.text, plan.NewScratch().get(), got);
      EXPECT_EQ(got, c.found ? std::vector<uint32_t>{1} : std::vector<uint32_t>{})
          << c.name << (ownSearch ? " (own search)" : "");
    }
  }
  const compiledItems single = compileItems(Views({MakeItem("ONE", "one-line-value")}));
  ASSERT_EQ(single.items.size(), 1u);
  EXPECT_EQ(single.items[0].needles, redactor::Needles("one-line-value"));
}

// Every engine finds the same items as the needle-by-needle search, on texts made of the
// needles' own alphabet: short values (keys shorter than 8 bytes), many values sharing a long
// prefix (keys shared by many needles), values that are prefixes or suffixes of others, values
// at the very start or end of a text, texts that begin or end in the middle of a needle (as
// at the boundary of two blobs), and texts of one repeated byte that crowd the probe's index.
TEST(ItemMatcher, EnginesAgree) {
  std::mt19937 rng(77);
  const std::string alphabet = "abcAB01-_%&#;x\\u";
  auto randomText = [&](size_t n) {
    std::string s(n, ' ');
    for (char& c : s) c = alphabet[rng() % alphabet.size()];
    return s;
  };
  struct Case {
    std::string name;
    std::vector<std::string> values;
  };
  std::vector<Case> cases = {{"short values", {}},
                             {"shared prefix", {}},
                             {"mixed", {}},
                             {"one repeated byte", {"aaaaaa", "aaaaaaab", "aaaaaaaaaaaaaaaa"}}};
  for (int i = 0; i < 30; ++i) cases[0].values.push_back(randomText(6 + rng() % 3));
  for (int i = 0; i < 60; ++i) cases[1].values.push_back("sk-proj-" + randomText(10));
  for (int i = 0; i < 40; ++i) cases[2].values.push_back(randomText(6 + rng() % 30));
  cases[2].values.push_back(cases[2].values[0] + "tail");
  cases[2].values.push_back(cases[2].values[1].substr(0, 6));
  cases[2].values.push_back(cases[2].values[2].substr(cases[2].values[2].size() - 6));
  for (int i = 0; i < 20; ++i) cases[3].values.push_back(std::string(6 + i, 'a') + "Z");

  using Engine = itemMatcher::Engine;
  const std::vector<std::pair<std::string, Engine>> engines = {{"probe", Engine::probe},
                                                               {"table", Engine::table},
                                                               {"compiled", Engine::compiled},
                                                               {"automatic", Engine::automatic}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<store::Item> items;
    for (size_t i = 0; i < c.values.size(); ++i) {
      items.push_back(MakeItem("ITEM" + std::to_string(i), c.values[i]));
    }
    compiledItems compiled = compileItems(Views(items));
    std::vector<compiledItem> copies;
    for (const compiledItem& item : compiled.items) copies.emplace_back(item.name, item.needles);
    const matchPlan reference(
        std::move(copies), [](std::string_view h, std::string_view n) { return ByteIndex(h, n); });
    std::vector<std::unique_ptr<itemMatcher>> matchers;
    std::vector<std::unique_ptr<matcherScratch>> scratches;
    for (const auto& [name, engine] : engines) {
      matchers.push_back(std::make_unique<itemMatcher>(compiled.items, engine));
      scratches.push_back(matchers.back()->NewScratch());
    }
    auto someNeedle = [&]() -> const std::string& {
      const compiledItem& item = compiled.items[rng() % compiled.items.size()];
      return item.needles[rng() % item.needles.size()];
    };
    std::vector<uint32_t> got, want;
    for (int round = 0; round < 300; ++round) {
      std::string text =
          c.name == "one repeated byte" ? std::string(rng() % 3000, 'a') : randomText(rng() % 3000);
      if (c.name == "shared prefix") {
        for (int k = rng() % 20; k > 0; --k) text.insert(rng() % (text.size() + 1), "sk-proj-");
      }
      for (int k = rng() % 4; k > 0; --k) text.insert(rng() % (text.size() + 1), someNeedle());
      switch (round % 5) {
        case 0:  // cut anywhere, perhaps inside a needle
          if (!text.empty()) text.resize(rng() % text.size());
          break;
        case 1:  // a needle's tail first and another's head last
          text = someNeedle().substr(1) + text + someNeedle().substr(0, 5);
          break;
        case 2:  // whole needles at both ends
          text = someNeedle() + text + someNeedle();
          break;
        default:
          break;
      }
      reference.Hits(text, nullptr, want);
      for (size_t e = 0; e < engines.size(); ++e) {
        matchers[e]->Hits(text, *scratches[e], got);
        ASSERT_EQ(got, want) << engines[e].first << ", round " << round;
      }
    }
    EXPECT_FALSE(matchers[0]->compiled());
    EXPECT_FALSE(matchers[1]->compiled());
    EXPECT_TRUE(matchers[2]->compiled());
  }
}

// A small text is searched without building anything; once the bytes searched would have paid
// for the database it is compiled, and the answers stay the same.
TEST(ItemMatcher, CompilesOnlyWhenTheTextsAreLarge) {
  std::vector<store::Item> items = {MakeItem("ALPHA", "alpha-secret-value-1")};
  compiledItems compiled = compileItems(Views(items));
  const itemMatcher m(compiled.items);
  auto scratch = m.NewScratch();
  std::vector<uint32_t> hits;
  m.Hits("x" + compiled.items[0].needles.back() + "x", *scratch, hits);
  EXPECT_EQ(hits, std::vector<uint32_t>{0});
  m.Hits(std::string(10 * 1024, 'a'), *scratch, hits);
  EXPECT_TRUE(hits.empty());
  EXPECT_FALSE(m.tableBuilt());
  EXPECT_FALSE(m.compiled());

  std::string large(2 << 20, 'b');
  large.replace(large.size() - 100, 20, "alpha-secret-value-1");
  m.Hits(large, *scratch, hits);
  EXPECT_TRUE(m.compiled());
  EXPECT_EQ(hits, std::vector<uint32_t>{0});
}

TEST(ItemMatcher, OnlyTheByteExactSearchIsReplacedByTheCompiledMatcher) {
  EXPECT_TRUE(isByteIndex({}));
  EXPECT_TRUE(isByteIndex(ByteIndex));
  EXPECT_FALSE(
      isByteIndex([](std::string_view, std::string_view) -> std::ptrdiff_t { return -1; }));
  EXPECT_EQ(ByteIndex("abcabc", "ca"), 2);
  EXPECT_EQ(ByteIndex("abc", "x"), -1);
  EXPECT_EQ(ByteIndex("abc", ""), 0);
}

}  // namespace
}  // namespace velk::reposcan
