// The vault's look-up index: every answer, and every answer after the writers have changed the
// state through it, equals the walk of the state it replaces (same items, same order, same ties).
#include "store/index.hpp"

#include <gtest/gtest.h>

#include <random>

#include "store/bindings.hpp"
#include "store/items.hpp"
#include "store/store.hpp"
#include "vault_fixture.hpp"

namespace velk::store {
namespace {

const std::vector<std::string> kNames = {"A", "B", "C", "D", "missing"};
const std::vector<std::string> kKinds = {"kv", "file", "cert"};

// The walks the index replaces.
const Item* WalkForUpsert(const State& s, std::string_view name) {
  if (const Item* live = liveItemNamed(s, name)) return live;
  for (const auto& [id, item] : s.items) {
    if (item.Name == name) return &item;
  }
  return nullptr;
}

std::vector<ItemExposure> WalkExposures(const State& s, std::string_view name) {
  std::vector<ItemExposure> out;
  for (const auto& [root, binding] : s.bindings) {
    for (const auto& [alias, target] : binding.Aliases) {
      if (target == name) out.push_back({root, alias});
    }
  }
  return out;
}

// A state with several items of one name (live and deleted, ids out of name order), and
// bindings whose aliases include neutral ones, gaps, look-alikes and aliases of missing items.
State RandomState(std::mt19937& rng) {
  State s = NewState();
  auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  for (int i = 0; i < 12; ++i) {
    Item item;
    item.ID = fmt::format("{:02d}", rng() % 90 + 10);
    item.Name = pick({"A", "B", "C", "D"});
    item.Kind = pick(kKinds);
    if (rng() % 3 == 0) item.DeletedAt = base::Time{};
    s.items[item.ID] = item;
  }
  const std::vector<std::string> aliases = {"secret_01",  "secret_02", "secret_04", "secret_1",
                                            "secret_100", "file_01",   "file_03",   "credential_02",
                                            "secret_00",  "zeta",      "alpha"};
  for (const std::string root : {"/p/one", "/p/two", "/p/three"}) {
    Binding b;
    b.ID = root;
    b.CanonicalRoot = root;
    for (const std::string& alias : aliases) {
      if (rng() % 2 == 0) b.Aliases[alias] = pick(kNames);
    }
    s.bindings[root] = b;
  }
  return s;
}

// Every question the index answers, asked of the index and of the walks.
void ExpectSameAsWalks(const State& s, const StateIndex& index) {
  for (const std::string& name : kNames) {
    SCOPED_TRACE(name);
    EXPECT_EQ(index.LiveItem(name), liveItemNamed(s, name));
    EXPECT_EQ(index.ItemForUpsert(name), WalkForUpsert(s, name));
    EXPECT_EQ(index.Exposures(name), WalkExposures(s, name));
    EXPECT_EQ(index.AliasOf("/p/none", name), "");
    for (const auto& [root, binding] : s.bindings) {
      EXPECT_EQ(index.AliasOf(root, name), bindingAliasForItem(binding, name)) << root;
    }
  }
}

TEST(StateIndex, AnswersAsTheWalks) {
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    const State s = RandomState(rng);
    StateIndex index(s);
    ExpectSameAsWalks(s, index);
    for (const auto& [root, binding] : s.bindings) {
      for (const std::string& kind : kKinds) {
        EXPECT_EQ(index.NextNeutralAlias(root, kind), GenerateNeutralAlias(kind, binding.Aliases))
            << root << " " << kind;
      }
    }
    EXPECT_EQ(index.NextNeutralAlias("/p/none", "kv"), "secret_01");
  }
}

// Upserts and binds through one index, as an import makes them, keep it equal to the walks of the
// state as it is after each change; the same changes made without an index give the same state.
TEST(StateIndex, WritersKeepItUpToDate) {
  testing::TempDir dir;
  const base::Environment env = base::Environment::System();
  const Store store = Store::NewForPaths(testing::PathsFor(dir.path()), env);
  std::mt19937 rng(11);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    State s = RandomState(rng);
    State plain = s;
    StateIndex index(s);
    ExpectSameAsWalks(s, index);  // tables built before the changes
    for (int step = 0; step < 15; ++step) {
      const std::string name = step % 4 == 3 ? fmt::format("NEW{}", step) : kNames[rng() % 4];
      const std::string kind = kKinds[rng() % 2];
      auto viaIndex = upsertItemIn(s, store, name, kind, "value", {}, &index);
      auto walked = upsertItemIn(plain, store, name, kind, "value", {});
      ASSERT_TRUE(viaIndex && walked);
      EXPECT_EQ(viaIndex->Name, walked->Name);
      if (viaIndex->ID != walked->ID) {  // a new item: ids are random, keep both states alike
        Item moved = plain.items.at(walked->ID);
        plain.items.erase(walked->ID);
        moved.ID = viaIndex->ID;
        plain.items[moved.ID] = moved;
      }
      const BindingRootCandidates to = step % 2 ? BindingRootCandidates{"/p/unbound", "/p/fresh"}
                                                : BindingRootCandidates{"/p/two", "/p/two"};
      auto bound = bindItemAliasIn(s, to, name, env, &index);
      auto boundPlain = bindItemAliasIn(plain, to, name, env);
      ASSERT_EQ(bound.has_value(), boundPlain.has_value());
      if (bound) {
        EXPECT_EQ(bound->alias, boundPlain->alias);
        EXPECT_EQ(bound->event, boundPlain->event);
      }
      for (auto& [root, b] : plain.bindings) b.ID = s.bindings.at(root).ID;  // random ids
      for (auto& [id, item] : plain.items) item.UpdatedAt = s.items.at(id).UpdatedAt;
      ASSERT_EQ(plain.items.size(), s.items.size());
      EXPECT_EQ(plain.bindings, s.bindings);
      ExpectSameAsWalks(s, index);
    }
  }
}

TEST(NeutralAliasPool, FollowsAddsAndRemovals) {
  std::map<std::string, std::string> table = {{"secret_01", "A"}, {"secret_03", "B"}};
  NeutralAliasPool pool(table);
  auto expectNext = [&](std::string_view kind) {
    EXPECT_EQ(pool.Next(kind), GenerateNeutralAlias(kind, table)) << kind;
  };
  expectNext("kv");
  for (const char* alias : {"secret_02", "secret_04", "file_01", "secret_10"}) {
    table[alias] = "X";
    pool.Add(alias);
    expectNext("kv");
    expectNext("file");
  }
  for (const char* alias : {"secret_03", "secret_10", "secret_01", "file_01"}) {
    table.erase(alias);
    pool.Remove(alias);
    expectNext("kv");
    expectNext("file");
  }
}

// A handle's index follows its state: a change through the handle is seen by the next look-up,
// and a copy of the handle looks up its own items.
TEST(IndexedState, ReplacingTheStateDropsTheIndex) {
  State one = NewState();
  Item a;
  a.ID = "1";
  a.Name = "A";
  one.items["1"] = a;
  IndexedState held(one);
  ASSERT_NE(held.Index().LiveItem("A"), nullptr);
  EXPECT_EQ(held.Index().LiveItem("B"), nullptr);

  State two = one;
  two.items["1"].Name = "B";
  held = two;
  EXPECT_EQ(held.Index().LiveItem("A"), nullptr);
  ASSERT_NE(held.Index().LiveItem("B"), nullptr);

  IndexedState copy(held);
  EXPECT_EQ(copy.Index().LiveItem("B"), &copy.items.at("1"));
  IndexedState moved(std::move(copy));
  EXPECT_EQ(moved.Index().LiveItem("B"), &moved.items.at("1"));
  held = moved;
  EXPECT_EQ(held.Index().LiveItem("B"), &held.items.at("1"));
}

class IndexedHandleTest : public testing::VaultTest {};

TEST_F(IndexedHandleTest, LookUpsSeeEveryChange) {
  Handle h = InitAndOpen();
  const std::string project = base::JoinPath(dir_.path(), "project");
  ASSERT_FALSE(base::MkdirAll(project));
  ASSERT_TRUE(h.UpsertItem("API_KEY", "kv", "value-one", {}));
  EXPECT_TRUE(h.ItemExposures("API_KEY").empty());  // index built here
  auto alias = h.BindItemAlias(base::Background(), project, "API_KEY");
  ASSERT_TRUE(alias) << alias.error().message();
  ASSERT_EQ(h.ItemExposures("API_KEY").size(), 1u);
  EXPECT_EQ(h.ItemExposures("API_KEY")[0].Reference, *alias);
  ASSERT_FALSE(h.DeleteItem("API_KEY"));
  EXPECT_FALSE(h.GetItem("API_KEY"));
  EXPECT_TRUE(h.ItemExposures("API_KEY").empty());

  // Another handle's change reaches this one with its next write.
  auto other = store_.OpenWithPassword(base::Background(), testing::kPassword);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->UpsertItem("OTHER", "kv", "value-two", {}));
  EXPECT_FALSE(h.GetItem("OTHER"));
  ASSERT_TRUE(h.UpsertItem("MINE", "kv", "value-three", {}));
  EXPECT_TRUE(h.GetItem("OTHER"));
  EXPECT_TRUE(h.GetItem("MINE"));
}

}  // namespace
}  // namespace velk::store
