// `velk secret update` and `velk secret rotate`: only the value changes; rotation revokes the
// item's grants and reports the provider caveat.
#include "family_fixture.hpp"

namespace velk::app::secretops {
namespace {

using testing::CommandRun;
using UpdateTest = testing::SecretFamilyTest;

// Both grant kinds and the lease in the rotate test are made under this one binding and token, so
// the revocations counted there differ only by item name.
constexpr char kBindingID[] = "b1";
constexpr char kToken[] = "tok";

TEST_F(UpdateTest, UpdateReplacesOnlyTheValue) {
  store::Handle h = open();
  store::ItemMetadata meta;
  meta.Notes = "kept";
  meta.Tags = {"a"};
  ASSERT_TRUE(h.UpsertItem("CERT", "file", "old", meta));

  // Only the line ending is taken off the typed value: "  new value \n" must be stored as "  new
  // value ", with its two leading blanks and its trailing one.
  CommandRun r = run({"update", "CERT", "--json"}, "  new value \n");
  ASSERT_FALSE(r.err) << r.err.message();
  auto item = stored("CERT");
  EXPECT_EQ(*item->Value, "  new value ");
  EXPECT_EQ(item->Kind, "file");
  EXPECT_EQ(item->Metadata, meta);
  EXPECT_EQ(r.out,
            "{\"_schema\":1,\"updated\":[{\"name\":\"CERT\",\"named_reference\":\"@CERT\","
            "\"kind\":\"file\",\"outcome\":\"updated\"}]}\n");
  // An assertion that stops the test, because the next check indexes the first record, which would
  // be undefined on an empty list.
  ASSERT_EQ(audits_.size(), 1u);
  // Compares the whole record, so an additional field, for instance one that carried the old or
  // new value, would fail here too.
  EXPECT_EQ(audits_[0].details, (base::Json{{"action", "secret.update"},
                                            {"surface", "cli"},
                                            {"actor_label", "tester"},
                                            {"item_name", "CERT"},
                                            {"item_kind", "file"},
                                            {"outcome", "updated"}}));
}

// Standard input that is closed or empty answers the value prompt with nothing: neither update
// nor rotate replaces a value with that, for any of the names, and no grant is revoked.
TEST_F(UpdateTest, AnEmptyValueChangesNothing) {
  ASSERT_TRUE(open().UpsertItem("A", "kv", "a-value", {}));
  ASSERT_TRUE(open().UpsertItem("B", "kv", "b-value", {}));
  struct Case {
    std::vector<std::string> args;
    std::string input, message;
  };
  // In the last case "new-a" is a good value for A and the input then ends before B is answered. A
  // must still keep "a-value", so every value has to be read before the first one is written.
  const std::vector<Case> cases = {
      {{"update", "A"}, "", R"(secret update: empty value for "A"; the stored value is kept)"},
      {{"update", "A"}, "\n", R"(secret update: empty value for "A"; the stored value is kept)"},
      {{"rotate", "A", "B"},
       "new-a\n",
       R"(secret rotate: empty value for "B"; the stored value is kept)"},
  };
  for (const Case& c : cases) {
    CommandRun r = run(c.args, c.input);
    EXPECT_EQ(r.err.message(), c.message);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(storedValue("A"), "a-value");
  EXPECT_EQ(storedValue("B"), "b-value");
  EXPECT_TRUE(audits_.empty());
}

// The item is looked up when the value is written: one deleted after the vault was opened stays
// deleted, and metadata changed meanwhile is kept.
TEST_F(UpdateTest, TheItemIsTakenAsItIsWhenTheValueIsWritten) {
  ASSERT_TRUE(open().UpsertItem("GONE", "kv", "old", {}));
  ASSERT_TRUE(open().UpsertItem("KEPT", "kv", "old", {}));
  store::ItemMetadata changed;
  changed.Notes = "written meanwhile";
  // A copy of the fixture's opener, captured by value below: calling `deps_.OpenVault` from inside
  // its own replacement would recurse.
  auto opener = deps_.OpenVault;
  deps_.OpenVault = [&, opener](const base::Context& ctx) {
    // The order matters: the command's handle is opened first and the other handle writes
    // afterwards, so the command holds a handle older than both changes.
    auto h = opener(ctx);
    store::Handle other = open();
    (void)other.DeleteItem("GONE");  // gone already on the second run
    EXPECT_TRUE(other.UpsertItem("KEPT", "file", "old", changed));
    return h;
  };
  CommandRun gone = run({"update", "GONE"}, "new\n");
  EXPECT_TRUE(base::Is(gone.err, store::ErrItemNotFound)) << gone.err.message();
  // The update must not bring the item back under its old name; the fixture's helper gives this
  // text for an item that is absent.
  EXPECT_EQ(storedValue("GONE"), "<item not found>");

  CommandRun kept = run({"update", "KEPT"}, "new\n");
  ASSERT_FALSE(kept.err) << kept.err.message();
  // The other handle changed kind and notes but left "old" as the value, so the result has to
  // combine its "file" and notes with the command's "new".
  auto item = stored("KEPT");
  EXPECT_EQ(*item->Value, "new");
  EXPECT_EQ(item->Kind, "file");
  EXPECT_EQ(item->Metadata, changed);
}

TEST_F(UpdateTest, AnUnknownNameFailsAfterTheValueWasAsked) {
  CommandRun r = run({"update"}, "NOPE\nsecret\n");
  EXPECT_EQ(r.err.message(), "item not found");
  EXPECT_TRUE(base::Is(r.err, store::ErrItemNotFound));
  // With no name argument both prompts are written to the error stream. The second one shows that
  // the unknown name was not refused before the value was read.
  EXPECT_EQ(r.err_, "Key name: Value: ");
  EXPECT_EQ(r.out, "");
}

TEST_F(UpdateTest, RotateRevokesEachItemsGrantsAndSumsThem) {
  store::Handle h = open();
  ASSERT_TRUE(h.UpsertItem("A", "kv", "a-old", {}));
  ASSERT_TRUE(h.UpsertItem("B", "kv", "b-old", {}));
  ASSERT_TRUE(h.GrantProjectLease(kBindingID, kToken, "session", base::Duration(0)));
  // A gets two plaintext grants and one secret use, B one secret use: 3 and 1 in the audit
  // records, 4 in the command's summed result.
  ASSERT_TRUE(h.GrantPlaintextUse(kToken, "A", "reveal", "user", "once", base::Duration(0)));
  ASSERT_TRUE(h.GrantPlaintextUse(kToken, "A", "copy", "user", "once", base::Duration(0)));
  ASSERT_TRUE(h.GrantSecretUse(kBindingID, kToken, "A", "session", base::Duration(0),
                               store::RelaxedByWindow::no));
  ASSERT_TRUE(h.GrantSecretUse(kBindingID, kToken, "B", "session", base::Duration(0),
                               store::RelaxedByWindow::no));

  CommandRun r = run({"rotate", "A", "B", "--json"}, "a-new\nb-new\n");
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.out,
            "{\"_schema\":1,\"rotated\":[{\"name\":\"A\",\"named_reference\":\"@A\",\"kind\":"
            "\"kv\",\"outcome\":\"rotated\"},{\"name\":\"B\",\"named_reference\":\"@B\",\"kind\":"
            "\"kv\",\"outcome\":\"rotated\"}],\"revoked_grants\":4,\"provider_caveat\":"
            "\"provider-side credential rotation remains operator responsibility\"}\n");
  EXPECT_EQ(storedValue("A"), "a-new");
  ASSERT_EQ(audits_.size(), 2u);
  EXPECT_EQ(audits_[0].details["revoked_grants"], 3);
  EXPECT_EQ(audits_[1].details["revoked_grants"], 1);
  EXPECT_EQ(audits_[1].details["provider_caveat"],
            "provider-side credential rotation remains operator responsibility");
  // Rotation ends the grants of the rotated items only; the lease belongs to the project and stays
  // valid, which is also why the total is 4 and not 5.
  for (const store::ProjectLease& lease : open().ListProjectLeases()) {
    EXPECT_FALSE(lease.RevokedAt.has_value());
  }
}

TEST_F(UpdateTest, HumanRotateCarriesTheCaveat) {
  ASSERT_TRUE(open().UpsertItem("C", "kv", "old", {}));
  CommandRun r = run({"rotate", "C"}, "new\n");
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_NE(r.out.find("Rotated local VELK values. Provider-side credential rotation remains "
                       "operator responsibility."),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace velk::app::secretops
