// Items: upsert by trimmed name, revival of deleted items, soft deletion with alias removal,
// listings, classification and the exact bytes each leaves in the vault state.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/environment.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "store/item_names.hpp"
#include "store/store.hpp"
#include "vault_fixture.hpp"

// Records are built with designated initializers that name only the members a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace velk::store {
namespace {

using testing::kPassword;
using testing::VaultTest;

// A clock for `env` that starts at 2026-12-13T10:00:00Z and moves one second on every reading.
class TickingClock {
 public:
  // The counter sits behind a shared pointer that the stored function owns, so copies of that
  // function advance one common count, and the clock keeps ticking even if this object is gone.
  // The post-increment makes the first reading return kStart itself.
  explicit TickingClock(base::Environment& env) {
    env.clock.Now = [ticks = std::make_shared<std::int64_t>(0)] {
      return base::Time::FromUnix(kStart + (*ticks)++);
    };
  }
  // Text of reading number `tick`, counted from zero: At(0) is 10:00:00 and At(1) is 10:00:01. A
  // test that compares with it therefore also fixes how many clock readings come before the one it
  // names.
  static std::string At(int tick) {
    return base::FormatRFC3339Nano(base::Time::FromUnix(kStart + tick));
  }

 private:
  static constexpr std::int64_t kStart = 1797156000;  // 2026-12-13T10:00:00Z
};

// Fixture that keeps one handle, h_, open for the whole test and reads the file again through
// separate handles. Comparing the two tells what was really written from what the handle merely
// holds in memory.
class ItemsTest : public VaultTest {
 public:
  ItemsTest() : h_(InitAndOpen()) {}

  // Runs the upsert through h_ with defaults for what a test does not care about. A failure is
  // recorded, but the test goes on with an empty Item, because googletest's ASSERT macros cannot
  // be used in a function that returns a value.
  Item Upsert(std::string_view name, std::optional<std::string_view> value = "v",
              const ItemMetadata& meta = {}, std::string_view kind = "kv") {
    auto item = h_.UpsertItem(name, kind, value, meta);
    EXPECT_TRUE(item.has_value()) << item.error().message();
    return item.value_or(Item{});
  }
  // The state as a fresh open of the vault file reads it.
  State Reopened() {
    // A failed open is reported here and yields an empty State, so the caller's own checks fail
    // afterwards instead of reading through an error.
    auto h = store_.OpenWithPassword(base::Background(), kPassword);
    EXPECT_TRUE(h.has_value()) << h.error().message();
    return h ? h->state() : State{};
  }
  // The compact JSON of one item as the vault file holds it.
  std::string StoredItemJson(const std::string& id) {
    State s = Reopened();
    auto it = s.items.find(id);
    // An unknown ID gives a marker text, so a comparison fails with something readable instead of
    // dereferencing the end iterator.
    return it == s.items.end() ? "<missing>" : base::Encode(ToJson(it->second));
  }
  // Writes aliases straight into the state instead of binding them, which lets a test use alias
  // names and targets that need not match any item. A failing ASSERT leaves just this helper; the
  // calling test continues.
  void AddAliases(const std::string& root, std::map<std::string, std::string> aliases) {
    ASSERT_FALSE(h_.Mutate([&](State& s) {
      // Indexing creates the binding when the root is new. For a root that is already bound,
      // aliases not named in the argument stay as they are.
      Binding& b = s.bindings[root];
      b.ID = "b-" + root;
      b.CanonicalRoot = root;
      for (auto& [a, n] : aliases) b.Aliases[a] = n;
      // An empty error means success and lets the change be written. This is also why calls that
      // return base::Error are wrapped in ASSERT_FALSE throughout these tests.
      return base::Error{};
    }));
  }

  Handle h_;
};

// --- Upsert -----------------------------------------------------------------------------------

TEST_F(ItemsTest, UpsertTrimsTheNameAndLookupIsExact) {
  struct Case {
    std::string name, stored;
  };
  // The last case surrounds the name with a no-break space, an ideographic space and an em space,
  // so trimming has to recognise Unicode blanks and not just the ASCII ones.
  const std::vector<Case> cases = {
      {"  API_KEY\t", "API_KEY"},
      {"\n db password \r\n", "db password"},
      {"\u00a0\u3000unicode\u2003", "unicode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    Item item = Upsert(c.name);
    EXPECT_EQ(item.Name, c.stored);
    EXPECT_TRUE(h_.GetItem(c.stored).has_value());
    // Look-up does not trim: the padded text that the upsert accepted finds nothing, and callers
    // have to use the stored name.
    EXPECT_TRUE(base::Is(h_.GetItem(" " + c.stored).error(), ErrItemNotFound));
    EXPECT_TRUE(base::Is(h_.GetItem(c.name).error(), ErrItemNotFound));
  }
  EXPECT_TRUE(base::Is(h_.GetItem("api_key").error(), ErrItemNotFound));  // case-sensitive
  // Counted from the file: three upserts left three records, and the failed look-ups added none.
  EXPECT_EQ(Reopened().items.size(), cases.size());
}

TEST_F(ItemsTest, UpsertRefusesBadInputAndWritesNothing) {
  struct Case {
    std::string name, kind, message;
  };
  // Kinds must match exactly, and the message quotes them with escapes, so a newline shows up as
  // backslash and n. The bytes C2 9B are valid UTF-8 for a control character, while 9B alone is
  // not valid UTF-8 and gets the other message. That literal is split because the hex escape would
  // otherwise take in the following "2". An equals sign is refused even as the first character.
  const std::vector<Case> cases = {
      {"", "kv", "item name is required"},
      {" \t\u00a0\n", "kv", "item name is required"},
      {"A", "KV", R"(unsupported item kind "KV")"},
      {"A", " kv", R"(unsupported item kind " kv")"},
      {"A", "", R"(unsupported item kind "")"},
      {"A", "fi\nle", R"(unsupported item kind "fi\nle")"},
      {"A\nB", "kv", "item name must not contain control characters"},
      {"A\x1b[2JB", "kv", "item name must not contain control characters"},
      {"A\tB", "kv", "item name must not contain control characters"},
      {"A\x7f", "kv", "item name must not contain control characters"},
      {"A\xc2\x9b"
       "2J",
       "kv", "item name must not contain control characters"},
      {"A\x9b", "kv", "item name must be valid UTF-8 text"},
      {"API_KEY=sk-live-123", "kv",
       R"(item name must not contain "=" (NAME=VALUE would store the value in the name))"},
      {"=x", "kv",
       R"(item name must not contain "=" (NAME=VALUE would store the value in the name))"},
  };
  // The raw bytes of the file are compared, so even a rewrite that left the same items behind
  // would be noticed if it changed the file.
  std::string before = ReadVault();
  for (const Case& c : cases) {
    auto got = h_.UpsertItem(c.name, c.kind, "v", {});
    ASSERT_FALSE(got.has_value()) << c.name << "/" << c.kind;
    EXPECT_EQ(got.error().message(), c.message);
  }
  EXPECT_EQ(ReadVault(), before);
  EXPECT_TRUE(AuditEvents().size() == 1);  // only "init"
}

TEST(ItemNames, PrintableUnicodeAndInnerBlanksAreAccepted) {
  for (std::string_view name : {"API_KEY", "db password", "cl\xc3\xa9-\xe2\x82\xac", "a.b-c~d"}) {
    // The validator returns an error, so false means accepted. The escaped bytes spell an e with
    // an acute accent and the euro sign.
    EXPECT_FALSE(ValidateItemName(name)) << name;
  }
}

TEST_F(ItemsTest, NewItemIsStoredWithMembersInOrderAndAudited) {
  TickingClock clock(env_);
  ItemMetadata meta{.Notes = "n<1>",
                    .Tags = {"b", "a"},
                    .ProjectBindings = {"/p"},
                    .HumanLabel = "Label",
                    .Policy = "session"};
  Item item = Upsert(" TOKEN ", "sec&ret", meta);
  // The ID is 16 bytes' worth of lowercase hex digits. It is random, so the expected JSON below is
  // put together around the actual one.
  EXPECT_EQ(item.ID.size(), 32u);
  EXPECT_EQ(item.ID.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(StoredItemJson(item.ID),
            R"({"id":")" + item.ID + R"(","name":"TOKEN","kind":"kv","value":"c2VjJnJldA==",)" +
                R"("metadata":{"notes":"n\u003c1\u003e","tags":["b","a"],)" +
                R"("project_bindings":["/p"],"human_label":"Label","policy":"session"},)" +
                R"("created_at":")" + TickingClock::At(0) + R"(","updated_at":")" +
                TickingClock::At(1) + R"("})");
  // No classification was stored, and that counts as confidential.
  EXPECT_TRUE(item.Confidential());

  auto events = AuditEvents();
  // Event 0 is the "init" from creating the vault; the upsert adds exactly one more.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].Type, "item.upsert");
  EXPECT_EQ(events[1].Actor, "user");
  // The details carry the kind and the name but not the value.
  EXPECT_EQ(base::Encode(events[1].Details), R"({"kind":"kv","name":"TOKEN"})");
}

// An item without a value is encoded as null and one with an empty value as "". Reading through a
// fresh open proves that the difference survives a full write and read, not just the encoder.
TEST_F(ItemsTest, AbsentAndEmptyValuesStayDistinct) {
  Item none = Upsert("none", std::nullopt, {}, "file");
  Item empty = Upsert("empty", "", {}, "file");
  State s = Reopened();
  EXPECT_FALSE(s.items[none.ID].Value.has_value());
  ASSERT_TRUE(s.items[empty.ID].Value.has_value());
  EXPECT_EQ(*s.items[empty.ID].Value, "");
  std::string encoded = EncodeState(s);
  EXPECT_NE(encoded.find(R"("name":"none","kind":"file","value":null,)"), std::string::npos);
  EXPECT_NE(encoded.find(R"("name":"empty","kind":"file","value":"",)"), std::string::npos);
}

TEST_F(ItemsTest, UpsertOfAnExistingNameReplacesAllButIdentity) {
  TickingClock clock(env_);
  Item first = Upsert("DB_URL", "old", ItemMetadata{.Notes = "keep?", .Tags = {"x"}});
  // Moves the item away from the default first, so that the next upsert has a classification to
  // reset.
  ASSERT_TRUE(h_.SetItemClassification("DB_URL", "configuration").has_value());

  Item second = Upsert("  DB_URL ", "new", {}, "file");
  EXPECT_EQ(second.ID, first.ID);
  EXPECT_EQ(second.CreatedAt, first.CreatedAt);
  // A strict comparison cannot tie here, because the ticking clock gives two readings different
  // times.
  EXPECT_GT(second.UpdatedAt, first.UpdatedAt);
  EXPECT_EQ(second.Kind, "file");
  EXPECT_EQ(second.Value, std::optional<std::string>("new"));
  // The second call passed empty metadata, which replaces the old notes and tags; nothing is
  // merged.
  EXPECT_EQ(second.Metadata, ItemMetadata{});
  // The reset writes the word out instead of clearing the member, so this item differs from a new
  // one, which stores no classification.
  EXPECT_EQ(second.Classification, "confidential");

  State s = Reopened();
  ASSERT_EQ(s.items.size(), 1u);
  EXPECT_EQ(s.items[first.ID], second);
  // When the classification is present it is the first member, ahead of the ID.
  EXPECT_NE(StoredItemJson(first.ID).find(R"({"classification":"confidential","id":)"),
            std::string::npos);
}

// --- Delete and revival -----------------------------------------------------------------------

TEST_F(ItemsTest, DeleteKeepsTheRecordAndRemovesItsAliasesEverywhere) {
  TickingClock clock(env_);
  Item item = Upsert("STRIPE", "sk", ItemMetadata{.Notes = "n"});
  Upsert("OTHER");
  // "/a" holds two aliases of the deleted name with another item's alias between them, so the
  // removal has to take out all matches, whatever the alias looks like, and leave the rest.
  AddAliases("/a", {{"secret_01", "STRIPE"}, {"secret_02", "OTHER"}, {"pay", "STRIPE"}});
  AddAliases("/b", {{"secret_01", "STRIPE"}});
  AddAliases("/c", {{"secret_01", "STRIPE "}});  // not the same name: stays

  ASSERT_FALSE(h_.DeleteItem("STRIPE"));
  State s = Reopened();
  const Item& deleted = s.items[item.ID];
  ASSERT_TRUE(deleted.DeletedAt.has_value());
  // The clock moves on every reading, so equal times mean that both members were filled from a
  // single reading.
  EXPECT_EQ(*deleted.DeletedAt, deleted.UpdatedAt);
  EXPECT_FALSE(deleted.Value.has_value()) << "a deleted item keeps no value";
  EXPECT_EQ(deleted.Metadata.Notes, "n");
  EXPECT_EQ((s.bindings["/a"].Aliases),
            (std::map<std::string, std::string>{{"secret_02", "OTHER"}}));
  ASSERT_EQ(s.bindings.count("/b"), 1u);  // a binding left without aliases stays
  EXPECT_NE(base::Encode(ToJson(s.bindings["/b"])).find(R"("aliases":{})"), std::string::npos);
  EXPECT_EQ(s.bindings["/c"].Aliases.size(), 1u);
  // The expected text starts with the quote that closes the previous member's string and ends with
  // the closing brace, which makes deleted_at the last member of the record.
  EXPECT_NE(StoredItemJson(item.ID).find(R"(","deleted_at":")" +
                                         base::FormatRFC3339Nano(*deleted.DeletedAt) + R"("})"),
            std::string::npos);

  EXPECT_TRUE(base::Is(h_.GetItem("STRIPE").error(), ErrItemNotFound));
  auto events = AuditEvents();
  EXPECT_EQ(events.back().Type, "item.delete");
  EXPECT_EQ(events.back().Actor, "user");
  EXPECT_EQ(base::Encode(events.back().Details), R"({"name":"STRIPE"})");
}

TEST_F(ItemsTest, NoCopyOfADeletedValueStaysInTheVaultFileOrItsPreviousCopy) {
  const std::string value = "deleted-value-4f1c";
  // The state stores values as Base64, so searching it for the plain text would find nothing even
  // if the value were still there.
  const std::string encoded = base::Base64Encode(value);
  Upsert("GONE", value);
  Upsert("OLD", "older-deleted-value");
  ASSERT_FALSE(h_.DeleteItem("OLD"));
  // An item deleted before deletes dropped values still holds one; the next delete drops it.
  ASSERT_FALSE(h_.Mutate([](State& s) {
    // Puts the value back while leaving the deletion time set, which gives a deleted record that
    // still holds a value.
    for (auto& [id, item] : s.items) {
      if (item.Name == "OLD") item.Value = "older-deleted-value";
    }
    return base::Error{};
  }));
  ASSERT_FALSE(h_.DeleteItem("GONE"));

  // The previous copy is checked as well, because a plain copy of the file from before the delete
  // would still hold the value just dropped.
  for (const std::string& path : {paths_.StatePath, paths_.StatePath + ".prev"}) {
    SCOPED_TRACE(path);
    const std::string state = DecryptedStateAt(path, kPassword);
    // Guards the searches below: they would also succeed on an empty or wrong text, so the
    // decrypted state must first be shown to contain the record.
    ASSERT_NE(state.find(R"("name":"GONE")"), std::string::npos) << "the record stays";
    EXPECT_EQ(state.find(encoded), std::string::npos);
    EXPECT_EQ(state.find(base::Base64Encode("older-deleted-value")), std::string::npos);
  }
}

TEST_F(ItemsTest, UpsertRevivesADeletedItemUnderItsIdWithoutAliases) {
  Item item = Upsert("STRIPE", "old");
  AddAliases("/a", {{"secret_01", "STRIPE"}});
  ASSERT_FALSE(h_.DeleteItem("STRIPE"));

  // The leading blank shows that the name is trimmed before deleted records are searched;
  // otherwise a second record would appear.
  Item revived = Upsert(" STRIPE", "new");
  EXPECT_EQ(revived.ID, item.ID);
  EXPECT_EQ(revived.CreatedAt, item.CreatedAt);
  EXPECT_FALSE(revived.DeletedAt.has_value());
  State s = Reopened();
  ASSERT_EQ(s.items.size(), 1u);
  EXPECT_EQ(s.items[item.ID].Value, std::optional<std::string>("new"));
  EXPECT_EQ(StoredItemJson(item.ID).find("deleted_at"), std::string::npos);
  // Deleting removed the alias for good. Reviving the item does not expose it again, and the
  // binding remains with an empty table.
  EXPECT_TRUE(s.bindings["/a"].Aliases.empty());
}

TEST_F(ItemsTest, DeleteOfMissingOrDeletedItemsWritesNothing) {
  Upsert("GONE");
  ASSERT_FALSE(h_.DeleteItem("GONE"));
  std::string before = ReadVault();
  size_t events = AuditEvents().size();
  // In order: already deleted, never stored, padded, other letter case, and empty. Delete matches
  // names exactly, as look-up does, and gives the same error for a deleted item as for one that
  // never existed.
  for (std::string name : {"GONE", "NEVER", " GONE", "gone", ""}) {
    SCOPED_TRACE(name);
    base::Error err = h_.DeleteItem(name);
    EXPECT_TRUE(base::Is(err, ErrItemNotFound));
    EXPECT_EQ(err.message(), "item not found");
  }
  EXPECT_EQ(ReadVault(), before);
  EXPECT_EQ(AuditEvents().size(), events);
}

TEST_F(ItemsTest, UpsertPrefersTheLiveItemOverADeletedOneOfTheSameName) {
  // Two records of one name can only come from outside the upsert (an edited or imported
  // vault); updating the deleted one would leave two live items of one name.
  Item live = Upsert("DUP", "live");
  // Copies the live record under a second ID and marks the copy deleted. A search that took the
  // first match in ID order would meet the copy first and revive it.
  ASSERT_FALSE(h_.Mutate([&](State& s) {
    Item ghost = s.items[live.ID];
    ghost.ID = std::string(32, '0');  // sorts before the live one
    ghost.DeletedAt = ghost.UpdatedAt;
    s.items[ghost.ID] = ghost;
    return base::Error{};
  }));
  Item updated = Upsert("DUP", "newer");
  EXPECT_EQ(updated.ID, live.ID);
  State s = Reopened();
  EXPECT_TRUE(s.items[std::string(32, '0')].DeletedAt.has_value());
}

// --- Listings ---------------------------------------------------------------------------------

TEST_F(ItemsTest, ListingsAreLiveItemsInByteOrder) {
  // Each name doubles as the item's value, so the loop below can check that a value still belongs
  // to its own item after sorting.
  for (std::string name : {"beta", "Zeta", "alpha", "_under", "Alpha", "gone"}) Upsert(name, name);
  ASSERT_FALSE(h_.DeleteItem("gone"));

  std::vector<std::string> names, metaNames;
  for (const Item& i : h_.ListItems()) {
    names.push_back(i.Name);
    EXPECT_EQ(i.Value, std::optional<std::string>(i.Name));
  }
  for (const Item& i : h_.ListItemMetadata()) {
    metaNames.push_back(i.Name);
    // This listing has the same items in the same order but leaves the values out.
    EXPECT_FALSE(i.Value.has_value());
  }
  // Order by byte value: "A" is 0x41, "Z" 0x5A, "_" 0x5F and "a" 0x61. Upper case therefore comes
  // first, the underscore falls between the cases, and "Zeta" precedes "alpha".
  const std::vector<std::string> want = {"Alpha", "Zeta", "_under", "alpha", "beta"};
  EXPECT_EQ(names, want);
  EXPECT_EQ(metaNames, want);
  // The listing is a copy: changing it leaves the handle alone.
  auto copy = h_.ListItems();
  copy[0].Value = "changed";
  EXPECT_EQ(h_.GetItem("Alpha")->Value, std::optional<std::string>("Alpha"));
}

TEST_F(ItemsTest, NewVaultListsNothing) {
  EXPECT_TRUE(h_.ListItems().empty());
  EXPECT_TRUE(h_.ListItemMetadata().empty());
}

// --- Classification ---------------------------------------------------------------------------

TEST(Item_EffectiveClassification, OnlyTheExactWordMeansConfiguration) {
  struct Case {
    std::string stored, effective;
  };
  // Other letter case, a leading blank or an unknown word all fall back to confidential, so a
  // damaged or mistyped classification cannot turn an item into configuration.
  const std::vector<Case> cases = {
      {"", "confidential"},
      {"confidential", "confidential"},
      {"configuration", "configuration"},
      {"Configuration", "confidential"},
      {" configuration", "confidential"},
      {"public", "confidential"},
  };
  for (const Case& c : cases) {
    Item item{.Classification = c.stored};
    EXPECT_EQ(item.EffectiveClassification(), c.effective) << c.stored;
    EXPECT_EQ(item.Confidential(), c.effective == "confidential") << c.stored;
  }
}

TEST_F(ItemsTest, NewItemHasNoClassificationMember) {
  Item item = Upsert("NEW");
  EXPECT_EQ(item.Classification, "");
  // rfind with position 0 tests for a prefix. A stored classification would come before the ID, so
  // starting with the ID shows that the member is absent.
  EXPECT_EQ(StoredItemJson(item.ID).rfind(R"({"id":")", 0), 0u);
}

TEST_F(ItemsTest, SetClassificationWritesAuditsAndHidesTheValue) {
  Upsert("HOST", "example.org");
  // `previous` is the effective classification before the step, not the stored text: the new item
  // stores none, yet the first event must report "confidential".
  struct Step {
    std::string set, previous;
  };
  // Setting the classification an item already has still writes and audits.
  const std::vector<Step> steps = {
      {"configuration", "confidential"},
      {"configuration", "configuration"},
      {"confidential", "configuration"},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.set + " after " + st.previous);
    std::string before = ReadVault();
    auto got = h_.SetItemClassification("HOST", st.set);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->Classification, st.set);
    // The returned item comes without its value; the check after the loop shows that the vault
    // still has it.
    EXPECT_FALSE(got->Value.has_value());
    EXPECT_NE(ReadVault(), before);
    EXPECT_EQ(Reopened().items.begin()->second.Classification, st.set);
    auto ev = AuditEvents().back();
    EXPECT_EQ(ev.Type, "item.classification");
    EXPECT_EQ(ev.Actor, "user");
    EXPECT_EQ(base::Encode(ev.Details), R"({"classification":")" + st.set +
                                            R"(","name":"HOST","previous":")" + st.previous +
                                            R"("})");
  }
  EXPECT_EQ(h_.GetItem("HOST")->Value, std::optional<std::string>("example.org"));
}

TEST_F(ItemsTest, SetClassificationRefusesUnknownWordsAndMissingItems) {
  Upsert("HOST");
  ASSERT_FALSE(h_.DeleteItem("HOST"));
  Upsert("LIVE");
  std::string before = ReadVault();
  size_t events = AuditEvents().size();
  struct Case {
    std::string name, classification, message;
  };
  // The classification must match exactly, with no trimming or case folding. A deleted item, a
  // missing one and a padded name are all reported as not found.
  const std::vector<Case> cases = {
      {"LIVE", "Configuration",
       R"(unknown classification "Configuration"; expected confidential or configuration)"},
      {"LIVE", "", R"(unknown classification ""; expected confidential or configuration)"},
      {"LIVE", " confidential",
       R"(unknown classification " confidential"; expected confidential or configuration)"},
      {"HOST", "configuration", "item not found"},
      {"MISSING", "configuration", "item not found"},
      {" LIVE", "configuration", "item not found"},
  };
  for (const Case& c : cases) {
    auto got = h_.SetItemClassification(c.name, c.classification);
    ASSERT_FALSE(got.has_value()) << c.name << "/" << c.classification;
    EXPECT_EQ(got.error().message(), c.message);
  }
  EXPECT_TRUE(
      base::Is(h_.SetItemClassification("MISSING", "confidential").error(), ErrItemNotFound));
  EXPECT_EQ(ReadVault(), before);
  EXPECT_EQ(AuditEvents().size(), events);
}

TEST_F(ItemsTest, ChangesApplyToTheFileAsItIsNow) {
  // A second handle opened before the first one's changes must not undo them.
  auto other = store_.OpenWithPassword(base::Background(), kPassword);
  ASSERT_TRUE(other.has_value());
  Upsert("FIRST");
  // `other` was opened before FIRST existed. Had it written out its own old state plus SECOND,
  // FIRST would be lost and the classification below would fail.
  ASSERT_TRUE(other->UpsertItem("SECOND", "kv", "2", {}).has_value());
  ASSERT_TRUE(other->SetItemClassification("FIRST", "configuration").has_value());
  // The same in the other direction: h_ deletes an item that another handle stored and that was
  // not in its own state until this call.
  ASSERT_FALSE(h_.DeleteItem("SECOND"));

  State s = Reopened();
  ASSERT_EQ(s.items.size(), 2u);
  for (const auto& [id, item] : s.items) {
    if (item.Name == "FIRST") {
      EXPECT_EQ(item.Classification, "configuration");
    } else {
      EXPECT_EQ(item.Name, "SECOND");
      EXPECT_TRUE(item.DeletedAt.has_value());
    }
  }
  EXPECT_EQ(h_.state(), s);  // the handle holds what it wrote
}

TEST_F(ItemsTest, AFailedWriteLeavesTheHandleAsItWas) {
  Upsert("KEEP", "1");
  State before = h_.state();
  const auto realRename = env_.files.Rename;
  // Makes the write fail at its first rename, the one for the previous copy, before the new vault
  // can take the place of the old.
  env_.files.Rename = [](std::string_view, std::string_view) {
    return base::NewError("disk full");
  };
  auto upserted = h_.UpsertItem("NEW", "kv", "x", {});
  base::Error deleted = h_.DeleteItem("KEEP");
  auto classified = h_.SetItemClassification("KEEP", "configuration");
  // Restored ahead of the checks, because a failing ASSERT returns from the test at once and would
  // leave the broken rename in place.
  env_.files.Rename = realRename;

  ASSERT_FALSE(upserted.has_value());
  EXPECT_EQ(upserted.error().message(), "rename prev vault: disk full");
  EXPECT_EQ(deleted.message(), "rename prev vault: disk full");
  ASSERT_FALSE(classified.has_value());
  // The handle must not keep a change that failed to reach the file, so memory and disk are both
  // compared with the state from before.
  EXPECT_EQ(h_.state(), before);
  EXPECT_EQ(Reopened(), before);
}

// --- Capture ----------------------------------------------------------------------------------

class CaptureTest : public ItemsTest {
 public:
  // Creates a real directory for captures to bind to. EXPECT is used because googletest's ASSERT
  // macros cannot be used in a constructor.
  CaptureTest() : project_(base::JoinPath(dir_.path(), "project")) {
    EXPECT_FALSE(base::MkdirAll(project_, 0700));
  }
  std::string project_;
};

TEST_F(CaptureTest, WithoutBindTheNameIsTheReference) {
  auto got = h_.Capture(base::Background(), project_, "  TOKEN ", "kv", "t0k", CaptureBind::no);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Without a binding, the JSON leaves the alias member out instead of writing it empty.
  EXPECT_EQ(base::Encode(ToJson(*got)),
            R"({"reference":"TOKEN","item_name":"TOKEN","item_kind":"kv"})");
  State s = Reopened();
  EXPECT_TRUE(s.bindings.empty());
  ASSERT_EQ(s.items.size(), 1u);
  EXPECT_EQ(s.items.begin()->second.Value, std::optional<std::string>("t0k"));

  auto events = AuditEvents();
  // "init", then the upsert, then the capture: capturing records the ordinary item event and adds
  // its own after it.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].Type, "item.upsert");
  EXPECT_EQ(events[2].Type, "capture");
  EXPECT_EQ(events[2].Actor, "system");
  EXPECT_EQ(base::Encode(events[2].Details), R"({"item_name":"TOKEN","reference":"TOKEN"})");
}

TEST_F(CaptureTest, WithBindTheAliasIsTheReferenceAndIsReusedNextTime) {
  struct Step {
    std::string name, kind, value, json;
  };
  // The kind picks the alias prefix, and numbering is separate per prefix, so the file gets
  // file_01 although secret_01 is taken. The third step trims to the item of the first and gets
  // secret_01 again, not secret_02.
  const std::vector<Step> steps = {
      {"TOKEN", "kv", "one",
       R"({"reference":"secret_01","alias":"secret_01","item_name":"TOKEN","item_kind":"kv"})"},
      {"CERT", "file", "pem",
       R"({"reference":"file_01","alias":"file_01","item_name":"CERT","item_kind":"file"})"},
      {" TOKEN", "kv", "two",
       R"({"reference":"secret_01","alias":"secret_01","item_name":"TOKEN","item_kind":"kv"})"},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    auto got =
        h_.Capture(base::Background(), project_, st.name, st.kind, st.value, CaptureBind::yes);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(base::Encode(ToJson(*got)), st.json);
    auto ev = AuditEvents().back();
    EXPECT_EQ(ev.Type, "capture");
    EXPECT_EQ(base::Encode(ev.Details), R"({"item_name":")" + got->ItemName + R"(","reference":")" +
                                            got->Reference + R"("})");
  }
  State s = Reopened();
  ASSERT_EQ(s.bindings.size(), 1u);
  EXPECT_EQ(s.bindings.begin()->second.Aliases,
            (std::map<std::string, std::string>{{"file_01", "CERT"}, {"secret_01", "TOKEN"}}));
  EXPECT_EQ(h_.GetItem("TOKEN")->Value, std::optional<std::string>("two"));
}

TEST_F(CaptureTest, ReplacesAnExistingItemAndMakesItConfidential) {
  Item before = Upsert("HOST", "a", ItemMetadata{.Notes = "kept?", .Policy = "session"});
  ASSERT_TRUE(h_.SetItemClassification("HOST", "configuration").has_value());
  // Unlike a decided capture that leaves metadata to the live item, this replaces the metadata and
  // resets the classification, as an upsert does.
  auto got = h_.Capture(base::Background(), project_, "HOST", "kv", "b", CaptureBind::no);
  ASSERT_TRUE(got.has_value());
  auto item = h_.GetItem("HOST");
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->ID, before.ID);
  EXPECT_EQ(item->Metadata, ItemMetadata{});
  EXPECT_EQ(item->Classification, "confidential");
  EXPECT_EQ(item->Value, std::optional<std::string>("b"));
}

TEST_F(CaptureTest, RefusedInputWritesAndAuditsNothing) {
  std::string before = ReadVault();
  struct Case {
    std::string name, kind, message;
  };
  // Binding is requested in both cases, so a refusal must come before anything is written, the
  // binding included.
  const std::vector<Case> cases = {
      {" ", "kv", "item name is required"},
      {"X", "Kv", R"(unsupported item kind "Kv")"},
  };
  for (const Case& c : cases) {
    auto got = h_.Capture(base::Background(), project_, c.name, c.kind, "v", CaptureBind::yes);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.message);
  }
  EXPECT_EQ(ReadVault(), before);
  EXPECT_EQ(AuditEvents().size(), 1u);
}

// --- Decided capture --------------------------------------------------------------------------

// What another writer stored after this handle was opened is what the decision sees, and a
// decision to leave the name alone writes and appends nothing but leaves the handle up to date.
TEST_F(CaptureTest, DecisionSeesTheVaultAsItIsUnderTheLock) {
  struct Case {
    const char* name;
    std::string boundTo;  // where the other writer exposes the item; empty: nowhere
    bool exposed;
  };
  const std::vector<Case> cases = {
      {"exposed here", project_, true},
      {"exposed elsewhere", base::JoinPath(dir_.path(), "other"), false},
      {"exposed nowhere", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Opened before LATE is stored in this round, so the handle's own state does not yet show what
    // the decision has to see.
    auto stale = store_.OpenWithPassword(base::Background(), kPassword);
    ASSERT_TRUE(stale.has_value());
    Item late = Upsert("LATE", "late-value");
    if (!c.boundTo.empty()) {
      ASSERT_TRUE(h_.BindItemAlias(base::Background(), c.boundTo, "LATE").has_value());
    }
    const std::string vault = ReadVault();
    const size_t events = AuditEvents().size();

    // Stays empty if the decider is not called, which the check after the call detects.
    std::optional<ItemSighting> seen;
    auto got = stale->CaptureDecided(
        base::Background(), project_, ItemWrite{" LATE ", "kv", "agent-value", ItemMetadata{}},
        [&](const ItemSighting& s) -> base::Result<CaptureDecision> {
          seen = s;
          // The pointer is used inside the callback; afterwards the test reads just the flag from
          // its copy. The padded " LATE " still has to find the item.
          EXPECT_EQ(s.live != nullptr ? s.live->ID : "<none>", late.ID);
          // A default decision means leave the name alone.
          return CaptureDecision{};
        });
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // Two layers: the outer result reports success, and the empty inner optional says that nothing
    // was captured.
    EXPECT_FALSE(got->has_value());
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->exposed, c.exposed);
    EXPECT_EQ(ReadVault(), vault);
    EXPECT_EQ(AuditEvents().size(), events);
    EXPECT_EQ(stale->GetItem("LATE")->Value, std::optional<std::string>("late-value"));
    // Also removes the aliases of this round. Without that, the binding to project_ from the first
    // case would make the next two look exposed there.
    ASSERT_FALSE(h_.DeleteItem("LATE"));
  }
}

TEST_F(CaptureTest, DecidedWriteIsOneChangeWithTheCaptureEvents) {
  Item before = Upsert("CERT", "old", ItemMetadata{.Notes = "kept"}, "file");
  const size_t events = AuditEvents().size();
  // Kind and metadata left to the live item; bound, with the capture event asked for.
  auto got = h_.CaptureDecided(base::Background(), project_, ItemWrite{"CERT", "", "new", {}},
                               [](const ItemSighting& s) -> base::Result<CaptureDecision> {
                                 EXPECT_FALSE(s.exposed);
                                 // Asks for the write, the binding and the capture event, in that
                                 // order.
                                 return CaptureDecision{true, CaptureBind::yes, true};
                               });
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(base::Encode(ToJson(**got)),
            R"({"reference":"file_01","alias":"file_01","item_name":"CERT","item_kind":"file"})");
  Item item = *h_.GetItem("CERT");
  EXPECT_EQ(item.ID, before.ID);
  // Metadata was given as {}, which keeps the live item's notes, whereas passing an empty
  // ItemMetadata replaces them.
  EXPECT_EQ(item.Metadata.Notes, "kept");
  EXPECT_EQ(item.Value, std::optional<std::string>("new"));

  auto all = AuditEvents();
  // One call adds three events in a fixed order: item, alias, capture.
  ASSERT_EQ(all.size(), events + 3);
  EXPECT_EQ(all[events].Type, "item.upsert");
  EXPECT_EQ(base::Encode(all[events].Details), R"({"kind":"file","name":"CERT"})");
  EXPECT_EQ(all[events + 1].Type, "binding.alias_bind");
  EXPECT_EQ(all[events + 2].Type, "capture");
  EXPECT_EQ(base::Encode(all[events + 2].Details),
            R"({"item_name":"CERT","reference":"file_01"})");
}

TEST_F(CaptureTest, RefusedDecisionsWriteNothing) {
  Upsert("HOST", "a");
  const std::string vault = ReadVault();
  const size_t events = AuditEvents().size();
  struct Case {
    const char* name;
    ItemWrite write;
    Handle::CaptureDecider decide;
    std::string message;
  };
  // In the first case the decider's own error reaches the caller unchanged. In the second the
  // decider agrees to write, but an empty kind is taken from the live item, and with no item named
  // NOPE there is none to take.
  const std::vector<Case> cases = {
      {"decision refuses",
       {"HOST", "kv", "b", ItemMetadata{}},
       [](const ItemSighting&) -> base::Result<CaptureDecision> {
         return base::Fail(base::NewError("taken"));
       },
       "taken"},
      {"kind left to a missing item",
       {"NOPE", "", "b", ItemMetadata{}},
       [](const ItemSighting&) -> base::Result<CaptureDecision> {
         return CaptureDecision{true, CaptureBind::yes, true};
       },
       "item not found"},
  };
  for (const Case& c : cases) {
    auto got = h_.CaptureDecided(base::Background(), project_, c.write, c.decide);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), c.message) << c.name;
  }
  EXPECT_EQ(ReadVault(), vault);
  EXPECT_EQ(AuditEvents().size(), events);
}

}  // namespace
}  // namespace velk::store
