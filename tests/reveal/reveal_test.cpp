// The reveal lookup in an open vault and the lookup-check-record sequence around it.
#include "reveal/reveal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../store/vault_fixture.hpp"

namespace velk::reveal {
namespace {

using store::ErrItemNotFound;
using store::Item;

class FindTest : public store::testing::VaultTest {
 public:
  FindTest() : h_(InitAndOpen()) {}
  // A failed insert marks the test as failed but does not stop it; the caller then receives a
  // default Item, so later checks may fail as a consequence.
  Item Upsert(std::string_view name, std::string_view value, std::string_view kind = "kv") {
    auto item = h_.UpsertItem(name, kind, value, {});
    EXPECT_TRUE(item.has_value()) << item.error().message();
    return item.value_or(Item{});
  }
  store::Handle h_;
};

TEST_F(FindTest, FindsLiveItemsByNameFirstThenById) {
  Item live = Upsert("API_KEY", "live-value");
  Item gone = Upsert("OLD_KEY", "gone-value", "file");
  // DeleteItem returns an error that converts to false on success, hence ASSERT_FALSE. The copy in
  // gone keeps its ID, which lets the table try a deleted item by id as well as by name.
  ASSERT_FALSE(h_.DeleteItem("OLD_KEY"));
  // An item whose name is spelled like another item's id: the name wins.
  Item shadow = Upsert(live.ID, "shadow-value");

  struct Case {
    std::string reference;
    std::string wantValue;  // empty: item not found
  };
  // Names are compared with case, after surrounding whitespace is removed. The live item's ID
  // leads to shadow-value since that ID is also the shadow item's name, so the live item can be
  // reached only as API_KEY.
  const std::vector<Case> cases = {
      {"API_KEY", "live-value"},
      {"  API_KEY\n", "live-value"},
      {"api_key", ""},
      {"OLD_KEY", ""},
      {gone.ID, ""},
      {" " + shadow.ID + " ", "shadow-value"},
      {live.ID, "shadow-value"},  // the name wins over the id
      {"", ""},
      {" \t\u00a0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("reference " + c.reference);
    auto got = Find(h_, c.reference);
    // The empty string is the marker for not found, so this table cannot express an item whose
    // stored value is empty.
    if (c.wantValue.empty()) {
      ASSERT_FALSE(got.has_value());
      // Both the error's identity and its exact text are checked; the text does not repeat the
      // reference that was looked up.
      EXPECT_TRUE(base::Is(got.error(), ErrItemNotFound));
      EXPECT_EQ(got.error().message(), "item not found");
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->Value, std::optional<std::string>(c.wantValue));
    }
  }
}

TEST_F(FindTest, ALiveItemIsNotFoundByTheNameOfADeletedOne) {
  Upsert("KEY", "v1");
  ASSERT_FALSE(h_.DeleteItem("KEY"));
  // KEY2 starts with the deleted name, so a lookup by prefix would wrongly return v2.
  Upsert("KEY2", "v2");
  EXPECT_TRUE(base::Is(Find(h_, "KEY").error(), ErrItemNotFound));
  // Storing under a deleted name makes that name findable again, with the new value in place of
  // v1.
  Upsert("KEY", "v3");  // revived
  EXPECT_EQ(Find(h_, "KEY")->Value, std::optional<std::string>("v3"));
}

TEST_F(FindTest, PayloadCarriesTheItemAndACopyOfItsValue) {
  Item item = Upsert("CERT", "-----BEGIN-----", "file");
  auto got = Find(h_, "CERT");
  ASSERT_TRUE(got.has_value());
  // The whole payload is compared, so the id and both timestamps must come from the stored item
  // too.
  EXPECT_EQ(*got, (Payload{item.ID, "CERT", "file", std::string("-----BEGIN-----"), item.CreatedAt,
                           item.UpdatedAt}));
  // The value is overwritten in place and then read again from the vault. If the payload shared
  // storage with the vault, the second read would show the change.
  got->Value->assign("overwritten");
  EXPECT_EQ(h_.GetItem("CERT")->Value, std::optional<std::string>("-----BEGIN-----"));

  Item copied = item;
  Payload fromItem = FromItem(copied);
  // The source item is changed after the conversion, so FromItem must have taken its own copy of
  // the value.
  copied.Value = "changed";
  EXPECT_EQ(fromItem.Value, std::optional<std::string>("-----BEGIN-----"));
}

// --- Run ------------------------------------------------------------------------------------

const base::Error kLookupFailed = base::Error::Sentinel("vault locked");

// The three helpers below capture this by reference and append to one log, which makes the order
// across them visible. It must outlive the functions they return.
struct Calls {
  std::vector<std::string> log;
};

// The timestamps stay at their defaults, so two separate calls compare equal.
Payload Sample() { return Payload{"id1", "NAME", "kv", std::string("s3cret"), {}, {}}; }

// A default-constructed error counts as no failure. The call is logged before fail is tested, so a
// failing step still appears in the log.
FindFunc Lookup(Calls& calls, base::Error fail = {}) {
  return [&calls, fail](const base::Context&, std::string_view ref) -> base::Result<Payload> {
    calls.log.push_back("find " + std::string(ref));
    if (fail) return base::Fail(fail);
    return Sample();
  };
}

// The value is logged too, which proves that the check receives the plaintext; "<null>" stands for
// a payload without a value.
CheckFunc Check(Calls& calls, base::Error fail = {}) {
  return [&calls, fail](const base::Context&, std::string_view id, std::string_view name,
                        std::string_view kind,
                        const std::optional<base::SecretString>& value) -> base::Error {
    calls.log.push_back("check " + std::string(id) + " " + std::string(name) + " " +
                        std::string(kind) + " " +
                        std::string(value ? value->view() : std::string_view("<null>")));
    return fail;
  };
}

FollowUpFunc FollowUp(Calls& calls, base::Error fail = {}) {
  return [&calls, fail](const base::Context&) -> base::Error {
    calls.log.push_back("follow-up");
    return fail;
  };
}

// The log shows "find NAME" for the reference "  NAME \t", so trimming happens in Run before the
// lookup is called.
TEST(Reveal_Run, RunsLookupCheckAndFollowUpInOrder) {
  Calls calls;
  auto got =
      reveal::Run(base::Background(), "  NAME \t", Lookup(calls), Check(calls), FollowUp(calls));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, Sample());
  EXPECT_EQ(calls.log,
            (std::vector<std::string>{"find NAME", "check id1 NAME kv s3cret", "follow-up"}));
}

TEST(Reveal_Run, CheckAndFollowUpAreOptional) {
  Calls calls;
  auto got = reveal::Run(base::Background(), "NAME", Lookup(calls));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Value, std::optional<std::string>("s3cret"));
}

TEST(Reveal_Run, FailuresStopTheSequenceAndReturnNoPayload) {
  const base::Error checkDenied = base::Error::Sentinel("plaintext blocked in agent context");
  const base::Error auditFailed = base::NewError("append audit: disk full");
  struct Case {
    std::string name;
    std::string reference;
    bool withLookup;
    base::Error lookupErr, checkErr, followErr;
    std::string message;
    std::vector<std::string> calls;
  };
  // A blank reference is rejected before the lookup is tested for presence: an empty one without a
  // lookup gives "item not found", while NAME without a lookup gives the dependency error. In the
  // later rows the log ends with the step that failed.
  const std::vector<Case> cases = {
      {"blank reference", " \t\n", true, {}, {}, {}, "item not found", {}},
      {"empty reference without lookup", "", false, {}, {}, {}, "item not found", {}},
      {"no lookup", "NAME", false, {}, {}, {}, "reveal: Find dependency is required", {}},
      {"lookup fails", "NAME", true, kLookupFailed, {}, {}, "vault locked", {"find NAME"}},
      {"lookup finds nothing",
       "NAME",
       true,
       ErrItemNotFound,
       {},
       {},
       "item not found",
       {"find NAME"}},
      {"check denies",
       "NAME",
       true,
       {},
       checkDenied,
       {},
       "plaintext blocked in agent context",
       {"find NAME", "check id1 NAME kv s3cret"}},
      {"follow-up fails",
       "NAME",
       true,
       {},
       {},
       auditFailed,
       "append audit: disk full",
       {"find NAME", "check id1 NAME kv s3cret", "follow-up"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Calls calls;
    // The check and follow-up are always supplied, so their absence from the log means that Run
    // did not reach them.
    auto got = reveal::Run(base::Background(), c.reference,
                           c.withLookup ? Lookup(calls, c.lookupErr) : FindFunc{},
                           Check(calls, c.checkErr), FollowUp(calls, c.followErr));
    // This holds for the follow-up case as well: the lookup and check have succeeded by then, yet
    // the payload is withheld because the last step failed.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_EQ(calls.log, c.calls);
    // When the expected text is that of a known sentinel, the error must also match it by
    // identity, so Run may not replace it with a new error of the same wording. The other messages
    // are compared by text alone.
    for (const base::Error& sentinel : {kLookupFailed, checkDenied, ErrItemNotFound}) {
      if (sentinel.message() == c.message) {
        EXPECT_TRUE(base::Is(got.error(), sentinel));
      }
    }
  }
}

}  // namespace
}  // namespace velk::reveal
