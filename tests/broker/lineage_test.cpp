/*
 * Checks how a process is tied to a broker session, from parsing proc stat text, through walking
 * up the parents of a pid and binding a session token to a pid, to the register and resolve
 * handlers on top. Apart from one test that reads the running process, the data comes from
 * in-memory stat text. A process's start time serves as its identity, so changing it in the fake
 * table imitates a reused pid. The handlers compare the requested pid with the broker's peerPID,
 * which the tests set before each call.
 */
#include "broker/lineage.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>

#include "scratch_broker.hpp"

namespace velk::broker {
namespace {

using testsupport::FakeClock;

// A stat line of /proc/<pid>/stat with `comm`, parent `ppid` and start time `start`.
std::string statLine(std::int64_t pid, std::string_view comm, std::int64_t ppid,
                     std::int64_t start) {
  std::string line = std::to_string(pid) + " (" + std::string(comm) + ") S " + std::to_string(ppid);
  // Writes 17 zeros for fields 5 to 21, so that the start time lands in field 22, where Linux puts
  // it.
  for (int field = 5; field <= 21; ++field) line += " 0";
  return line + " " + std::to_string(start) + " 0 0\n";
}

// A fake /proc: pid -> (parent, start time).
struct FakeProc {
  std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> procs;
  // The returned reader keeps a pointer to this object, which must therefore outlive it; in
  // return, later edits to procs show up in the next read.
  std::function<base::Result<std::string>(std::int64_t)> reader() {
    return [this](std::int64_t pid) -> base::Result<std::string> {
      auto it = procs.find(pid);
      if (it == procs.end()) {
        return base::Fail(
            base::PathError("open", "/proc/" + std::to_string(pid) + "/stat", ENOENT));
      }
      return statLine(pid, "agent", it->second.first, it->second.second);
    };
  }
};

TEST(ProcStat, ParsesAroundAwkwardCommandNames) {
  // The name itself contains a closing parenthesis, so fields must be counted from the last one.
  // Counting from the first would take "(name)" for the state and "S" for the parent.
  std::string line = "42 (evil) (name) S 7 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 12345 0 0";
  // Captures line by reference, so the loop below feeds the reader new text just by assigning
  // line.
  const daemonclient::ProcStatReader read = [&](std::int64_t) -> base::Result<std::string> {
    return line;
  };
  EXPECT_EQ(daemonclient::realProcessIdentity(42, read), "12345");
  EXPECT_EQ(*daemonclient::realProcessParentPID(42, read), 7);

  struct Case {
    std::string name, line, identity, parentError;
  };
  // For each of these lines the identity is just an empty string; only the parent lookup says what
  // was wrong.
  const std::vector<Case> cases = {
      {"no parenthesis", "42 evil S 7", "", "parse parent pid: malformed proc stat"},
      {"nothing after the name", "42 (evil)", "", "parse parent pid: malformed proc stat"},
      {"one field", "42 (evil) S", "", "parse parent pid: short proc stat"},
      {"parent not a number", "42 (evil) S x", "",
       "parse parent pid: strconv.Atoi: parsing \"x\": invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    line = c.line;
    EXPECT_EQ(daemonclient::realProcessIdentity(42, read), c.identity);
    auto parent = daemonclient::realProcessParentPID(42, read);
    ASSERT_FALSE(parent);
    EXPECT_EQ(parent.error().message(), c.parentError);
  }
  // line still holds the last malformed case, so getting 0 without an error shows that pid 0 is
  // answered without parsing it.
  EXPECT_EQ(*daemonclient::realProcessParentPID(0, read), 0);
  EXPECT_EQ(daemonclient::realProcessIdentity(-1, read), "");
}

TEST(ProcStat, ReadsThisProcess) {
  const base::Environment env = base::Environment::System();
  const daemonclient::ProcStatReader read = daemonclient::procStatReader(env);
  EXPECT_FALSE(daemonclient::realProcessIdentity(::getpid(), read).empty());
  EXPECT_EQ(*daemonclient::realProcessParentPID(::getpid(), read), ::getppid());
  // This pid is above the largest one Linux hands out, so its stat file cannot exist.
  auto missing = daemonclient::realProcessParentPID(999'999'999, read);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("resolve parent pid: open /proc/999999999/stat", 0),
            0u);
}

TEST(ProcessLineage, WalksUpAndStops) {
  FakeProc proc;
  // Each entry maps a pid to its parent and start time. 10, 9, 8, 1 form a plain chain, 20 and 21
  // are each other's parent, and 30 is its own parent.
  proc.procs = {{10, {9, 1}},  {9, {8, 1}},   {8, {1, 1}},  {1, {0, 1}},
                {20, {21, 1}}, {21, {20, 1}}, {30, {30, 1}}};
  const daemonclient::ProcStatReader read = proc.reader();
  // The walk stops before pid 1 and leaves it out, although a walk that starts at 1 does contain
  // it.
  EXPECT_EQ(daemonclient::processLineage(10, read), (std::vector<std::int64_t>{10, 9, 8}));
  EXPECT_EQ(daemonclient::processLineage(1, read), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(daemonclient::processLineage(77, read), (std::vector<std::int64_t>{77}));  // stat gone
  EXPECT_EQ(daemonclient::processLineage(20, read),
            (std::vector<std::int64_t>{20, 21}));  // a loop ends
  EXPECT_EQ(daemonclient::processLineage(30, read), (std::vector<std::int64_t>{30}));
  EXPECT_TRUE(daemonclient::processLineage(0, read).empty());

  // The first pid must appear in the lineage of the second: 9 is in 10, 9, 8, but 10 is not in 9,
  // 8.
  EXPECT_TRUE(daemonclient::peerSharesLineage(9, 10, read));
  EXPECT_TRUE(daemonclient::peerSharesLineage(10, 10, read));
  EXPECT_FALSE(daemonclient::peerSharesLineage(10, 9, read));  // a parent is no descendant
  EXPECT_FALSE(daemonclient::peerSharesLineage(0, 10, read));
  EXPECT_FALSE(daemonclient::peerSharesLineage(9, 0, read));
}

class ProcessBindingTest : public ::testing::Test {
 protected:
  ProcessBindingTest() {
    // Builds the chain 102, 101, 100, 50, 1, child first, with a different start time for each
    // process listed.
    proc_.procs = {{100, {50, 111}}, {101, {100, 222}}, {102, {101, 333}}, {50, {1, 444}}};
    store_ = std::make_shared<brokerstate::SessionStore>(hooks_.env, clock_.fn());
    // The lambda calls through probe_ instead of copying it, so a test can swap the probe after
    // the bindings are built.
    bindings_ =
        std::make_unique<ProcessBindings>(store_, [this](std::int64_t pid) { return probe_(pid); },
                                          proc_.reader());
  }
  std::string open() {
    auto s = store_->Open("agent", "", std::chrono::minutes(30), true, "codex");
    EXPECT_TRUE(s);
    return s->Token.str();
  }

  FakeClock clock_;
  testsupport::SessionHooks hooks_;
  FakeProc proc_;
  // Reads the same fake table as the lineage walk, so one edit to proc_ is seen by both.
  std::function<base::Result<std::string>(std::int64_t)> probe_ = [this](std::int64_t pid) {
    return base::Result<std::string>(daemonclient::realProcessIdentity(pid, proc_.reader()));
  };
  std::shared_ptr<brokerstate::SessionStore> store_;
  std::unique_ptr<ProcessBindings> bindings_;
};

TEST_F(ProcessBindingTest, NearestBoundAncestorWinsAndSlidesTheSession) {
  const std::string agent = open();
  const std::string tool = open();
  ASSERT_TRUE(bindings_->RegisterProcess(agent, 100));
  // Moves time past the opening of the session, so that LastSeenAt equals the current time only if
  // the resolve refreshed it.
  clock_.advance(std::chrono::minutes(5));
  // 102 has no binding of its own; the walk passes 101 and finds the one on 100.
  auto match = bindings_->ResolveProcess(102);
  ASSERT_TRUE(match.found);
  EXPECT_EQ(match.token, agent);
  EXPECT_EQ(match.session.LastSeenAt, clock_.now);

  ASSERT_TRUE(bindings_->RegisterProcess(tool, 101));
  // The walk from 102 reaches 101 before 100, so the nearer binding hides the farther one.
  EXPECT_EQ(bindings_->ResolveProcess(102).token, tool);
  // 50 is the parent of 100, and a binding is not visible from above. Finding none is a normal
  // answer that does not mark identity as degraded.
  EXPECT_FALSE(bindings_->ResolveProcess(50).found);
  EXPECT_FALSE(bindings_->ProcessIdentityDegraded().first);
}

TEST_F(ProcessBindingTest, ASecondRegistrationReplacesTheFirst) {
  const std::string first = open();
  const std::string second = open();
  ASSERT_TRUE(bindings_->RegisterProcess(first, 100));
  ASSERT_TRUE(bindings_->RegisterProcess(second, 100));
  EXPECT_EQ(bindings_->ResolveProcess(100).token, second);
}

TEST_F(ProcessBindingTest, StaleBindingsAreDropped) {
  const std::string token = open();
  ASSERT_TRUE(bindings_->RegisterProcess(token, 100));
  proc_.procs[100].second = 999;  // the pid now belongs to another process
  EXPECT_FALSE(bindings_->ResolveProcess(100).found);
  // With the old start time back, a binding that had merely been skipped would match again.
  proc_.procs[100].second = 111;
  EXPECT_FALSE(bindings_->ResolveProcess(100).found);  // the binding went with the mismatch
  EXPECT_FALSE(bindings_->ProcessIdentityDegraded().first);

  ASSERT_TRUE(bindings_->RegisterProcess(token, 100));
  // The process is unchanged here; ending the session alone is enough to make the lookup fail.
  ASSERT_TRUE(store_->Revoke(token));
  EXPECT_FALSE(bindings_->ResolveProcess(100).found);
  const std::string other = open();
  EXPECT_FALSE(bindings_->RegisterProcess("unknown-token", 100));
  // Neither the binding of the revoked session nor the refused token keeps pid 100 from being
  // bound again.
  EXPECT_TRUE(bindings_->RegisterProcess(other, 100));
}

TEST_F(ProcessBindingTest, FailedProbesDegradeWithTheFirstReason) {
  const std::string token = open();
  // A probe that succeeds with an empty identity is treated as a failure, and the registration is
  // refused.
  probe_ = [](std::int64_t) { return base::Result<std::string>(""); };
  EXPECT_FALSE(bindings_->RegisterProcess(token, 100));
  EXPECT_EQ(bindings_->ProcessIdentityDegraded(),
            std::make_pair(true, std::string("identity probe unavailable")));
  probe_ = [](std::int64_t) -> base::Result<std::string> {
    return base::Fail(base::Error::New("boom"));
  };
  EXPECT_FALSE(bindings_->RegisterProcess(token, 100));
  // The second failure has another cause, but the reason recorded first is kept.
  EXPECT_EQ(bindings_->ProcessIdentityDegraded().second, "identity probe unavailable");

  // A new object has no reason recorded yet, so the probe's own error text can show up here.
  ProcessBindings fresh(store_, [](std::int64_t) -> base::Result<std::string> {
    return base::Fail(base::Error::New("boom"));
  });
  EXPECT_FALSE(fresh.RegisterProcess(token, 100));
  EXPECT_EQ(fresh.ProcessIdentityDegraded().second, "identity probe failed: boom");
}

TEST_F(ProcessBindingTest, RecheckFailureDegradesAndDrops) {
  const std::string token = open();
  ASSERT_TRUE(bindings_->RegisterProcess(token, 100));
  // Swapped in after a good registration, so the failure hits the identity check made while
  // resolving.
  probe_ = [](std::int64_t) -> base::Result<std::string> {
    return base::Fail(base::Error::New("gone"));
  };
  EXPECT_FALSE(bindings_->ResolveProcess(100).found);
  EXPECT_EQ(bindings_->ProcessIdentityDegraded().second, "identity recheck failed: gone");
}

class ProcessMethodTest : public ProcessBindingTest {
 protected:
  std::vector<std::string> auditActions() { return scratch_.auditActions(); }

  // Shares store_ with the bindings, so tokens from open() are known to both. The base class
  // constructor has already filled store_ when this initializer runs.
  testsupport::ScratchBroker scratch_{store_, "vl"};
  brokerRPC& broker_ = scratch_.broker;
};

TEST_F(ProcessMethodTest, RegisterChecksThePeer) {
  const std::string token = open();
  struct Case {
    std::string name;
    std::uint32_t peer;
    daemonclient::RegisterProcessRequest request;
    std::string error;
  };
  // The peer must be the requested process or one of its ancestors: 100 is in the lineage of 102,
  // but 101 is not in that of 100. The unknown session case uses a related pid, so that it gets
  // past this check. An empty error string marks a case that must succeed.
  const std::vector<Case> cases = {
      {"no token", 100, {"", 100}, "session_token is required"},
      {"no pid", 100, {token, 0}, "pid is required"},
      {"unknown peer",
       0,
       {token, 100},
       "peer pid unavailable; refusing to bind session to caller-supplied pid"},
      {"parent of the peer",
       101,
       {token, 100},
       "pid lineage mismatch: socket peer PID=101 shares no lineage with req.PID=100"},
      {"unknown session", 100, {"nope", 102}, "session not found"},
      {"own grandchild", 100, {token, 102}, ""},
      {"itself", 100, {token, 100}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    broker_.peerPID = c.peer;
    daemonclient::RegisterProcessResponse reply;
    base::Error err = registerProcessMethod(broker_, bindings_.get(), c.request, reply);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(reply.Registered, c.error.empty());
  }
  // Seven calls leave four records: the two successes and two of the five refusals, so not every
  // refusal is audited.
  EXPECT_EQ(auditActions(),
            (std::vector<std::string>{"session.process.register.reject",
                                      "session.process.register.reject", "session.process.register",
                                      "session.process.register"}));
}

TEST_F(ProcessMethodTest, ResolveOnlyForThePeerItself) {
  const std::string token = open();
  ASSERT_TRUE(bindings_->RegisterProcess(token, 100));
  daemonclient::ResolveProcessResponse reply;
  // Resolving is stricter than registering: the pids must be equal, and being related is not
  // enough.
  broker_.peerPID = 101;
  EXPECT_EQ(resolveProcessMethod(broker_, bindings_.get(), {100}, reply).message(),
            "pid mismatch: socket peer PID=101 differs from req.PID=100");
  broker_.peerPID = 0;
  EXPECT_EQ(resolveProcessMethod(broker_, bindings_.get(), {100}, reply).message(),
            "peer pid unavailable; refusing to resolve caller-supplied pid");
  // 102 asks about itself and still gets the token bound to 100, through the walk up its parents.
  broker_.peerPID = 102;
  ASSERT_FALSE(resolveProcessMethod(broker_, bindings_.get(), {102}, reply));
  EXPECT_TRUE(reply.Found);
  EXPECT_EQ(reply.SessionToken, token);
  EXPECT_EQ(reply.Session.ConsumerName, "codex");

  daemonclient::ResolveProcessResponse none;
  broker_.peerPID = 50;
  // No binding is found for 50, which gives a successful reply with found set to false, not an
  // error.
  ASSERT_FALSE(resolveProcessMethod(broker_, bindings_.get(), {50}, none));
  const std::string text = base::Encode(ToJson(none));
  // The session object is encoded even when nothing was found, with an empty id; only the start of
  // the text is compared.
  EXPECT_EQ(text.rfind("{\"found\":false,\"session\":{\"id\":\"\"", 0), 0u) << text;
}

}  // namespace
}  // namespace velk::broker
