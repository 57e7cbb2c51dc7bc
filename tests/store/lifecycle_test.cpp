// The vault lifecycle: creating, opening, re-keying, convenience unlock, the locked
// read-modify-write across processes and crash safety of writers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "base/crypto.hpp"
#include "base/environment.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "store/password_policy.hpp"
#include "store/store.hpp"
#include "vault_fixture.hpp"

namespace velk::store {
namespace {

using testing::kPassword;
using testing::PutScratch;
using testing::OlderPbkdf2Spec;
using testing::RewrapPassword;
using testing::Scratch;
using testing::VaultTest;

// An in-memory keyring, standing in for a platform that has one.
class MemoryKeyring : public Keyring {
 public:
  // Erasing an absent entry also succeeds, so a caller cannot tell from the result whether
  // anything was stored.
  base::Error Delete(std::string_view service, std::string_view account) override {
    entries_.erase(Key(service, account));
    return {};
  }
  // Returns the stored text as a secret. An absent entry is an error of its own and not an empty
  // secret, so a missing key and a blank one stay distinct.
  base::Result<base::SecretString> Get(std::string_view service,
                                       std::string_view account) override {
    auto it = entries_.find(Key(service, account));
    if (it == entries_.end()) return base::Fail(NewKeyringItemNotFoundError());
    return it->second;
  }
  // Overwrites an entry already held for the same service and account, so saving a key again
  // leaves one entry.
  base::Error Set(const base::Context&, std::string_view service, std::string_view account,
                  std::string_view value) override {
    entries_[Key(service, account)] = std::string(value);
    return {};
  }
  // Public so that a test can count the entries and swap a stored value behind the store's back.
  std::map<std::string, std::string> entries_;

 private:
  // Joins both parts into one map key: service "a" and account "b" become "a|b". Two pairs could
  // only collide if a part itself held the separator.
  static std::string Key(std::string_view s, std::string_view a) {
    return std::string(s) + "|" + std::string(a);
  }
};

// Goes through the store's full locked write. The callback itself reports no error, so an error
// returned here comes from the store and not from the change. No audit event is passed along.
base::Error SetConfig(Handle& h, const std::string& key, base::Json value) {
  return h.Mutate([&](State& s) {
    PutScratch(s, key, value);
    return base::Error{};
  });
}

// Rewrites the vault file's JSON in place.
void EditVault(const std::string& path, const std::function<void(nlohmann::ordered_json&)>& edit) {
  auto bytes = base::ReadFile(path);
  // A fatal assertion in a void helper returns from the helper alone. The calling test runs on
  // with the failure recorded, so its later checks may fail as well.
  ASSERT_TRUE(bytes.has_value());
  // The ordered parser keeps the members in file order, so the rewritten file differs from the old
  // one in the edited values and not in a reshuffled header.
  auto env = nlohmann::ordered_json::parse(*bytes);
  edit(env);
  // Written directly rather than through a handle, so the edit takes none of the store's own steps
  // and reads to the store like a change from outside.
  ASSERT_FALSE(base::WriteFileAtomic(path, base::EncodeIndent(env)));
}

// Waits for a child and reports how it ended.
int ExitCodeOf(pid_t pid) {
  int status = 0;
  // Returns -1 when the child cannot be waited for, which differs from the codes the children here
  // exit with.
  if (::waitpid(pid, &status, 0) != pid) return -1;
  // Follows the shell's convention for a death by signal: SIGKILL is 9, so a killed child gives
  // 137 and cannot be mistaken for one that exited with a small code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Forks `n` children. Child i runs `prepare(i)` (a non-zero result is its exit code), then waits
// until every child has prepared and runs `body(i)`, whose result is its exit code. Gives the
// exit codes in order.
std::vector<int> ForkAtOnce(int n, const std::function<int(int)>& prepare,
                            const std::function<int(int)>& body) {
  // The two pipes work differently: "ready" carries one byte from each prepared child, while "go"
  // carries no data at all and signals by being closed.
  int ready[2], go[2];
  // The empty result has fewer entries than the callers expect, so their checks on the codes fail
  // instead of passing with nothing run.
  if (::pipe(ready) != 0 || ::pipe(go) != 0) return {};
  std::vector<pid_t> kids;
  for (int i = 0; i < n; ++i) {
    pid_t pid = ::fork();
    // The child has to close its inherited copy of go[1]. A read reports end of file only when no
    // write end is open anywhere, so a child keeping its own copy would wait on itself for ever.
    if (pid == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      // Children leave through _exit, which skips the exit handlers and buffered output they
      // inherited. A plain return would let the child carry on running the test program as a
      // second copy of the parent.
      if (int code = prepare(i)) ::_exit(code);
      char c = 'r';
      (void)!::write(ready[1], &c, 1);
      (void)!::read(go[0], &c, 1);  // returns once the parent closes its end
      ::_exit(body(i));
    }
    // A failed fork is stored as -1 to keep the positions aligned: entry i stays the process of
    // child i.
    kids.push_back(pid);
  }
  ::close(ready[1]);
  ::close(go[0]);
  // Each byte read stands for one child that has finished preparing. With six children the loop
  // ends after the sixth byte, and only then does the parent go on to release them.
  char c;
  for (int i = 0; i < n && ::read(ready[0], &c, 1) == 1; ++i) {
  }
  ::close(ready[0]);
  ::close(go[1]);  // releases every child at once
  // Collected in the order of forking, not of finishing, so a caller can use the index of a code
  // to find out which child it belongs to.
  std::vector<int> codes;
  for (pid_t pid : kids) codes.push_back(pid > 0 ? ExitCodeOf(pid) : -1);
  return codes;
}

// --- Init ----------------------------------------------------------------------------------

TEST_F(VaultTest, InitRefusesABlankPasswordAndCreatesNothing) {
  // Space, tab and newline together make a password that is not empty yet holds nothing but
  // blanks.
  base::Error err = store_.Init(base::Background(), " \t\n");
  EXPECT_EQ(err.message(), "master password is required");
  // The refusal has to come before the home directory is made, or a rejected setup would leave an
  // empty home behind.
  EXPECT_FALSE(base::Exists(paths_.HomeDir));
}

TEST_F(VaultTest, InitAndRekeyRefuseANewPasswordWithBlanksAtItsEnds) {
  // Covers a blank at the front, at the end and at both ends. The last entry ends in a no-break
  // space, which is more than one byte in UTF-8, so a check of single ASCII bytes would miss it.
  for (std::string edged : {" password", "password\n", "\tpass word ", "pass\u00a0"}) {
    EXPECT_TRUE(base::Is(store_.Init(base::Background(), edged), ErrMasterPasswordEdgeBlanks))
        << edged;
  }
  EXPECT_FALSE(base::Exists(paths_.HomeDir));
  // A blank inside the password is allowed; the rule concerns the ends alone.
  EXPECT_FALSE(CheckNewMasterPassword("pass word"));

  Handle h = InitAndOpen();
  // Kept to show that the refused rekey leaves the file the same byte for byte. The old password
  // must then still open the vault.
  const std::string before = ReadVault();
  base::Error err = h.RekeyPassword(base::Background(), kPassword, "  new password  ");
  EXPECT_TRUE(base::Is(err, ErrMasterPasswordEdgeBlanks));
  EXPECT_EQ(err.message(), "master password must not begin or end with white space");
  EXPECT_EQ(ReadVault(), before);
  EXPECT_TRUE(store_.OpenWithPassword(base::Background(), kPassword).has_value());
}

TEST_F(VaultTest, InitWritesTheVaultOnceAndAuditsIt) {
  ASSERT_FALSE(store_.Init(base::Background(), kPassword));
  std::string first = ReadVault();
  // Uses a different password on purpose: had the second call replaced the vault, the bytes
  // compared below would differ.
  base::Error again = store_.Init(base::Background(), "another password");
  EXPECT_TRUE(base::Is(again, ErrVaultAlreadyExists));
  EXPECT_EQ(again.message(), "vault already exists");
  EXPECT_EQ(ReadVault(), first);

  // One event and not two: the refused second call leaves no trace in the log.
  auto events = AuditEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, "init");
  EXPECT_EQ(events[0].Actor, "user");
  // The first event is recorded under plain "sha256", whereas changes made through an opened
  // handle appear as "hmac-sha256-v1" in the tests further down.
  EXPECT_EQ(events[0].Scheme, "sha256");
  EXPECT_EQ(events[0].Details, (base::Json{{"state_path", paths_.StatePath}}));
  EXPECT_FALSE(base::Exists(paths_.StatePath + ".prev"));
}

TEST_F(VaultTest, ConcurrentInitsLeaveExactlyOneVault) {
  constexpr int kProcs = 6;
  auto password = [](int i) { return "password-" + std::to_string(i); };
  // Nothing needs preparing, so the first callback just succeeds and the children line up at the
  // pipe. Their calls then start as close together as the system allows.
  std::vector<int> codes = ForkAtOnce(
      kProcs, [](int) { return 0; },
      [&](int i) {
        // Exit codes sort the outcomes: 0 created the vault, 1 was told that one exists, 2 failed
        // in some other way. The counts below leave no room for a 2.
        base::Error err = store_.Init(base::Background(), password(i));
        return !err ? 0 : base::Is(err, ErrVaultAlreadyExists) ? 1 : 2;
      });
  ASSERT_EQ(codes.size(), static_cast<size_t>(kProcs));
  // The position of the single 0 tells which child won, and with it which password must open the
  // vault. If child 3 won, "password-3" has to work, which shows that no loser wrote over the
  // winner's file.
  auto winner = std::find(codes.begin(), codes.end(), 0);
  ASSERT_NE(winner, codes.end());
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 0), 1);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 1), kProcs - 1);
  EXPECT_TRUE(store_.OpenWithPassword(base::Background(), password(int(winner - codes.begin()))));
}

// --- Open ----------------------------------------------------------------------------------

TEST_F(VaultTest, OpenReportsEachKindOfDamage) {
  struct Case {
    const char* name;
    std::function<void(VaultTest&)> damage;
    std::string password;
    // An empty error counts as false, so the cases that leave this unset are compared by their
    // text instead.
    base::Error want;  // matched by identity when set
    const char* text;  // else the exact message
  };
  // Turns an edit of the "kdf" object into a damage step for the whole vault. The returned
  // function holds its own copy of `f`, because the parameter is gone by the time the case runs.
  auto editKdf = [](std::function<void(nlohmann::ordered_json&)> f) {
    return [f](VaultTest& t) {
      EditVault(t.paths_.StatePath, [&](nlohmann::ordered_json& env) { f(env["header"]["kdf"]); });
    };
  };
  // The header edits separate two kinds of failure. Parameters that are unknown or out of range
  // are named in the message, while a changed salt is well formed and just derives another key, so
  // it looks the same as a wrong password.
  const std::vector<Case> cases = {
      {"wrong password", [](VaultTest&) {}, "wrong password", ErrInvalidMasterPassword, ""},
      {"missing file", [](VaultTest& t) { ASSERT_FALSE(base::Remove(t.paths_.StatePath)); },
       kPassword, ErrVaultNotInitialized, ""},
      {"unknown kdf name",
       editKdf([](auto& kdf) { kdf["name"] = "Argon2id"; }),
       kPassword,
       {},
       R"(unknown kdf "Argon2id" in envelope)"},
      {"zero parameter",
       editKdf([](auto& kdf) { kdf["parallelism"] = 0; }),
       kPassword,
       {},
       "invalid argon2id kdf params (time=1 memory=8 parallelism=0)"},
      {"memory out of range",
       editKdf([](auto& kdf) { kdf["memory"] = 4194304; }),
       kPassword,
       {},
       "invalid kdf parameter memory=4194304 (at most 1048576 accepted)"},
      {"changed salt", editKdf([](auto& kdf) { kdf["salt"] = "AAAAAAAAAAAAAAAAAAAAAA=="; }),
       kPassword, ErrInvalidMasterPassword, ""},
      {"corrupt data blob",
       [](VaultTest& t) {
         // Flipping one bit in the middle keeps the length and the base64 valid, so the damage
         // gets past decoding and is caught by the cipher's authentication.
         EditVault(t.paths_.StatePath, [](nlohmann::ordered_json& env) {
           auto ct = base::Base64Decode(env["data"]["ciphertext"].get<std::string>());
           (*ct)[ct->size() / 2] ^= 0x40;
           env["data"]["ciphertext"] = base::Base64Encode(*ct);
         });
       },
       // The password opened the wrap: this is damage (and no previous copy to fall back on).
       kPassword,
       {},
       "decrypt state: cipher authentication failed: cipher: message authentication failed"},
      {"truncated file",
       [](VaultTest& t) {
         // Half of a JSON document has unclosed braces, so decoding fails before the password
         // plays any part.
         std::string bytes = t.ReadVault();
         ASSERT_FALSE(base::WriteFileAtomic(t.paths_.StatePath, bytes.substr(0, bytes.size() / 2)));
       },
       kPassword,
       {},
       "decode vault: unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    // A fresh home per case, through the fixture's members.
    paths_ = testing::PathsFor(dir.path());
    // The store is built anew because the paths have changed; the old one belongs to the previous
    // case's home.
    store_ = Store::NewForPaths(paths_, env_);
    // A vault that has been created and not yet changed has no ".prev", so each kind of damage
    // surfaces as an error instead of being covered by a fallback.
    ASSERT_FALSE(store_.Init(base::Background(), kPassword));
    c.damage(*this);
    auto h = store_.OpenWithPassword(base::Background(), c.password);
    ASSERT_FALSE(h.has_value());
    if (c.want) {
      // Both identity and text are compared, so the error has to arrive without any wording
      // wrapped around it.
      EXPECT_TRUE(base::Is(h.error(), c.want)) << h.error().message();
      EXPECT_EQ(h.error().message(), c.want.message());
    } else {
      EXPECT_EQ(h.error().message(), c.text);
    }
  }
}

TEST_F(VaultTest, OpenUsesAGoodPrevWhenTheFileIsTruncatedAndAuditsIt) {
  Handle h = InitAndOpen();
  // Two changes are needed. Creation writes state 0, "kept" makes state 1 and moves 0 to ".prev",
  // "lost" makes state 2 and moves 1 to ".prev". Cutting the file then loses exactly the second
  // change.
  ASSERT_FALSE(SetConfig(h, "kept", "yes"));
  ASSERT_FALSE(SetConfig(h, "lost", "with the cut file"));
  std::string bytes = ReadVault();
  // Dropping the last ten bytes removes the closing brace, so the file no longer parses although
  // nearly all of it is there.
  ASSERT_FALSE(base::WriteFileAtomic(paths_.StatePath, bytes.substr(0, bytes.size() - 10)));

  auto opened = store_.OpenWithPassword(base::Background(), kPassword);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(Scratch(opened->state(), "kept"), "yes");
  EXPECT_FALSE(opened->state().items.count("lost"));
  auto events = AuditEvents();
  ASSERT_FALSE(events.empty());
  // The open succeeds, yet the log records it as a "deny" with its own action name, so the use of
  // an older copy can be found afterwards.
  EXPECT_EQ(events.back().Type, "deny");
  EXPECT_EQ(events.back().Details["action"], "vault.envelope.fallback_to_prev");
}

// The files "<vault>.damaged-*" of the home, by name.
std::vector<std::string> DamagedCopies(const paths::Paths& p) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(p.HomeDir)) {
    const std::string name = entry.path().filename().string();
    // Matches on the bare file name but returns the full path, which the callers read and stat
    // directly.
    if (base::HasPrefix(name, "vault.json.enc.damaged-")) out.push_back(entry.path().string());
  }
  // Directory iteration has no defined order. Sorting gives a stable list, whose last entry the
  // rounds below take as the copy just added.
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(VaultTest, ADamagedVaultFileIsReadFromPrevAndKeptAsideByTheNextWrite) {
  Handle first = InitAndOpen();
  ASSERT_FALSE(SetConfig(first, "kept", "yes"));
  ASSERT_FALSE(SetConfig(first, "lost", "with the damaged file"));
  // Holds "kept" but not "lost". The three rounds all recover from these same bytes and must leave
  // them as they are.
  const std::string goodPrev = ReadOr(paths_.StatePath + ".prev");
  // Changes during the test: the rekey round stores its new password here, and the reopening after
  // it uses that one.
  std::string password = kPassword;

  struct Case {
    std::string name;
    std::string damage;
    // Takes the password by reference so that a change which replaces it can hand the new one back
    // to the loop.
    std::function<base::Error(Handle&, std::string& password)> change;
  };
  // Rekey has to stay last. The previous copy keeps its old password wrap, so a later round that
  // fell back to it with the new password could not open it. The three damages also differ in
  // content, which lets each kept copy be matched to its round.
  const std::vector<Case> cases = {
      {"state change", "{",
       [](Handle& h, std::string&) { return SetConfig(h, "added", "after the damage"); }},
      {"rekdf", "not json",
       [](Handle& h, std::string& pw) {
         // Folds a result that carries a value into a plain error, so the loop can treat the three
         // changes alike.
         auto changed = h.RekdfWithPassword(base::Background(), pw);
         return changed ? base::Error{} : changed.error();
       }},
      {"rekey", "x",
       [](Handle& h, std::string& pw) {
         base::Error err = h.RekeyPassword(base::Background(), pw, "the rekeyed password");
         // Updated only on success; after a failure the old password is still the one in force.
         if (!err) pw = "the rekeyed password";
         return err;
       }},
  };
  // The rounds share one home and build on each other, so the kept copies add up: round i must
  // find i + 1 of them.
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(base::WriteFileInPlace(paths_.StatePath, c.damage));
    ::testing::internal::CaptureStderr();
    // Opened inside the capture, as is the change after it, so a warning repeated by the second
    // step would be seen too.
    auto h = store_.OpenWithPassword(base::Background(), password);
    base::Error err = h ? c.change(*h, password) : h.error();
    const std::string notices = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(err) << err.message();

    // Told once, naming both files.
    EXPECT_EQ(notices.find("[velk] warning: the vault file"),
              notices.rfind("[velk] warning: the vault file"))
        << notices;
    EXPECT_NE(notices.find(paths_.StatePath + " is damaged"), std::string::npos) << notices;
    EXPECT_NE(notices.find(paths_.StatePath + ".prev"), std::string::npos) << notices;
    // The damaged bytes are kept aside, the previous copy is untouched, the vault reads again.
    std::vector<std::string> damaged = DamagedCopies(paths_);
    ASSERT_EQ(damaged.size(), i + 1);
    EXPECT_EQ(ReadOr(damaged.back()), c.damage);
    // The damaged bytes still hold the encrypted vault, so the copy has to be readable by its
    // owner alone.
    EXPECT_EQ(base::Stat(damaged.back())->mode, 0600u);
    EXPECT_EQ(ReadOr(paths_.StatePath + ".prev"), goodPrev);
    auto reopened = store_.OpenWithPassword(base::Background(), password);
    ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
    EXPECT_EQ(Scratch(reopened->state(), "kept"), "yes");
    EXPECT_FALSE(reopened->state().items.count("lost")) << "only the damaged file held it";
    // Checked in the first round only. The next round recovers from the untouched previous copy,
    // which predates "added", so the value is gone again from then on.
    if (i == 0) {
      EXPECT_EQ(Scratch(reopened->state(), "added"), "after the damage");
    }
  }
  for (const audit::Event& ev : AuditEvents()) {
    // Reads the action with a default, so events that have none are passed over.
    if (ev.Details.value("action", "") == "vault.envelope.fallback_to_prev") {
      EXPECT_EQ(ev.Scheme, "hmac-sha256-v1") << "the fallback is audited once the key is known";
    }
  }
}

// Once the password has opened the wrap, a state that does not decode or authenticate is damage
// like a file that does not decode: read from ".prev", kept aside by the next write, which the
// next change (a state change, a rekey) makes from the previous copy.
TEST_F(VaultTest, AStateThatDoesNotOpenUnderTheUnwrappedKeyIsReadFromPrev) {
  struct Case {
    std::string name;
    std::function<void(std::string& ciphertext)> damage;
    // Chooses the change that follows the open: a rekey when true, otherwise a new entry in the
    // state.
    bool rekey;
  };
  // The two damages fail at different steps. Swapping a character for "A", or an "A" for "B",
  // always alters the text but leaves valid base64, so authentication fails. A "*" is outside the
  // base64 alphabet, so the text cannot even be decoded.
  const std::vector<Case> cases = {
      {"one base64 character changed, then a state change",
       [](std::string& ct) { ct[ct.size() / 2] = ct[ct.size() / 2] == 'A' ? 'B' : 'A'; }, false},
      {"one base64 character changed, then a rekey",
       [](std::string& ct) { ct[ct.size() / 2] = ct[ct.size() / 2] == 'A' ? 'B' : 'A'; }, true},
      {"a byte that is not base64, then a state change",
       [](std::string& ct) { ct[ct.size() / 2] = '*'; }, false},
      {"a byte that is not base64, then a rekey", [](std::string& ct) { ct[ct.size() / 2] = '*'; },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    paths_ = testing::PathsFor(dir.path());
    store_ = Store::NewForPaths(paths_, env_);
    Handle first = InitAndOpen();
    ASSERT_FALSE(SetConfig(first, "kept", "yes"));
    ASSERT_FALSE(SetConfig(first, "lost", "with the damaged file"));
    // Taken before the damage; this copy has "kept" and lacks "lost", since it is the state before
    // the second change.
    const std::string goodPrev = ReadOr(paths_.StatePath + ".prev");
    EditVault(paths_.StatePath, [&](nlohmann::ordered_json& env) {
      std::string ct = env["data"]["ciphertext"].get<std::string>();
      c.damage(ct);
      env["data"]["ciphertext"] = ct;
    });
    // Read after the edit, because the edit encodes the whole file again and the copy kept aside
    // is compared with these exact bytes.
    const std::string damagedBytes = ReadVault();

    // A wrong password has to be reported as such even though the data is damaged. The wrap is
    // tried first, and a failure there must not be taken for damage.
    auto wrong = store_.OpenWithPassword(base::Background(), "not the password");
    ASSERT_FALSE(wrong.has_value());
    EXPECT_TRUE(base::Is(wrong.error(), ErrInvalidMasterPassword)) << wrong.error().message();

    ::testing::internal::CaptureStderr();
    auto h = store_.OpenWithPassword(base::Background(), kPassword);
    std::string password = kPassword;
    base::Error err = h ? base::Error{} : h.error();
    if (h) {
      EXPECT_EQ(Scratch(h->state(), "kept"), "yes");
      EXPECT_FALSE(h->state().items.count("lost"));
      // Either change has to write a whole vault from the recovered state. For the rekey this
      // means it cannot carry over the data blob in the file, which is the damaged part.
      err = c.rekey ? h->RekeyPassword(base::Background(), kPassword, "the rekeyed password")
                    : SetConfig(*h, "added", "after the damage");
      if (c.rekey) password = "the rekeyed password";
    }
    const std::string notices = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(err) << err.message();
    // The notice gives the reason in brackets; "decrypt state: " shows that the file decoded as a
    // document and failed one step later.
    EXPECT_NE(notices.find(paths_.StatePath + " is damaged (decrypt state: "), std::string::npos)
        << notices;

    std::vector<std::string> damaged = DamagedCopies(paths_);
    ASSERT_EQ(damaged.size(), 1u);
    EXPECT_EQ(ReadOr(damaged.front()), damagedBytes);
    EXPECT_EQ(ReadOr(paths_.StatePath + ".prev"), goodPrev) << "damage never replaces .prev";
    auto reopened = store_.OpenWithPassword(base::Background(), password);
    ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
    EXPECT_EQ(Scratch(reopened->state(), "kept"), "yes");
    if (!c.rekey) {
      EXPECT_EQ(Scratch(reopened->state(), "added"), "after the damage");
    }
  }
}

// The previous copy is private (0600) even when the vault file it was had been loosened.
TEST_F(VaultTest, ThePreviousCopyIsPrivateWhateverTheVaultFilesMode) {
  Handle h = InitAndOpen();
  ASSERT_FALSE(SetConfig(h, "a", 1));
  // Opens the file to group and others, as a careless copy or a restored backup might.
  ASSERT_EQ(::chmod(paths_.StatePath.c_str(), 0644), 0);
  // This second write turns the loosened file into the previous copy, so the mode has to be set
  // again and not inherited.
  ASSERT_FALSE(SetConfig(h, "a", 2));
  EXPECT_EQ(base::Stat(paths_.StatePath + ".prev")->mode, 0600u);
  EXPECT_EQ(base::Stat(paths_.StatePath)->mode, 0600u);
}

TEST_F(VaultTest, AnOpenWritesAPreviousCopyThatDoesNotDecodeAfresh) {
  // One change is needed first, because a freshly created vault has no previous copy to break.
  Handle h = InitAndOpen();
  ASSERT_FALSE(SetConfig(h, "a", 1));
  const std::string prev = paths_.StatePath + ".prev";
  // Tries an empty file and a document cut off in the middle, since a check for emptiness alone
  // would catch just the first.
  for (const std::string& broken : {std::string(), std::string("{\"header\": {")}) {
    ASSERT_FALSE(base::WriteFileInPlace(prev, broken));
    // Only the beginning is compared; what follows is the decoder's own wording, which differs
    // between the two breakages.
    EXPECT_TRUE(base::HasPrefix(VaultFileProblem(store_), "previous vault copy " + prev +
                                                              " does not decode: "))
        << VaultFileProblem(store_);
    auto opened = store_.OpenWithPassword(base::Background(), kPassword);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    // The repair copies the current vault file. The older state that the broken copy once held is
    // not brought back, so both files are now equal.
    EXPECT_EQ(ReadOr(prev), ReadVault());
    EXPECT_EQ(VaultFileProblem(store_), "");
  }
  // With the vault file gone, the rewritten copy is the fallback.
  ASSERT_FALSE(base::Remove(paths_.StatePath));
  auto fromPrev = store_.OpenWithPassword(base::Background(), kPassword);
  ASSERT_TRUE(fromPrev.has_value()) << fromPrev.error().message();
  // Tells the two copies apart: the first ".prev" was made before "a" existed, so finding 1 here
  // means that the rewritten one was read.
  EXPECT_EQ(Scratch(fromPrev->state(), "a"), 1);
}

// With the vault file missing, what is left of the vault is never written over: a new vault is
// refused, as are changes, and no message sends the user to set up a new vault.
TEST_F(VaultTest, AVaultLeftOnlyInAPreviousOrDamagedCopyRefusesInitAndChanges) {
  struct Case {
    std::string name;
    std::function<void(VaultTest&)> leave;
    // The wording differs because the two situations do: one still has a copy that can be opened,
    // the other has just the damaged bytes.
    std::string wantInit;  // a part of the refusal's message
  };
  const std::vector<Case> cases = {
      {"previous copy",
       [](VaultTest& t) { ASSERT_FALSE(base::Remove(t.paths_.StatePath)); },
       "but its previous copy"},
      {"damaged copy only",
       [](VaultTest& t) {
         // Moves the vault file to a name of the damaged kind and then removes ".prev", so neither
         // of the usual files is left.
         std::filesystem::rename(t.paths_.StatePath,
                                 t.paths_.StatePath + ".damaged-20261216T010203Z");
         ASSERT_FALSE(base::Remove(t.paths_.StatePath + ".prev"));
       },
       "holds a damaged copy of the vault"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    paths_ = testing::PathsFor(dir.path());
    store_ = Store::NewForPaths(paths_, env_);
    Handle h = InitAndOpen();
    ASSERT_FALSE(SetConfig(h, "a", 1));
    ASSERT_FALSE(SetConfig(h, "b", 2));
    c.leave(*this);
    // In the second case there is no previous copy any more; the same reading afterwards then
    // shows that the refused calls did not create one.
    const std::string prevBefore = ReadOr(paths_.StatePath + ".prev");

    base::Error init = store_.Init(base::Background(), "another password");
    ASSERT_TRUE(init);
    // The one error answers to two identities. Callers that check for an existing vault still
    // stop, and those that care can learn that its file is missing.
    EXPECT_TRUE(base::Is(init, ErrVaultAlreadyExists)) << init.message();
    EXPECT_TRUE(base::Is(init, ErrVaultFileMissing)) << init.message();
    EXPECT_NE(init.message().find(c.wantInit), std::string::npos) << init.message();
    // Neither word may occur in the message, because following such advice would put a new vault
    // in place of one that may still be recovered.
    EXPECT_EQ(init.message().find("setup"), std::string::npos) << init.message();
    EXPECT_EQ(init.message().find("init"), std::string::npos) << init.message();
    EXPECT_FALSE(base::Exists(paths_.StatePath));
    EXPECT_EQ(ReadOr(paths_.StatePath + ".prev"), prevBefore);

    // The handle was opened while the file was still there. Its state in memory must not be used
    // to write a new file.
    base::Error change = SetConfig(h, "c", 3);
    EXPECT_TRUE(base::Is(change, ErrVaultFileMissing)) << change.message();
    EXPECT_TRUE(base::Is(change, ErrVaultNotInitialized)) << change.message();
    EXPECT_EQ(change.message().find("setup"), std::string::npos) << change.message();
    // The diagnosis and the refusal share the same text, so a user sees one description of the
    // problem wherever it turns up.
    EXPECT_EQ(VaultFileProblem(store_), change.message());
  }
}

TEST_F(VaultTest, OpenDerivesTheKeyOnce) {
  InitAndOpen();
  int derivations = 0;
  // The capture copies the real function before the assignment takes effect; reading the member at
  // call time would make the wrapper call itself without end.
  env_.passwordHashing.Argon2id = [&, real = env_.passwordHashing.Argon2id](auto... args) {
    ++derivations;
    return real(args...);
  };
  ASSERT_TRUE(store_.OpenWithPassword(base::Background(), kPassword).has_value());
  // Derivation is the slow step of an open, so a second call would roughly double the wait for the
  // user.
  EXPECT_EQ(derivations, 1);
}

// Derivation steps that count their calls into `n`, on top of `h`'s.
base::PasswordHashing Counting(base::PasswordHashing h, int& n) {
  // Works on its own copy of the steps and returns that, leaving the caller's untouched. The
  // counter is held by reference and must outlive the returned functions.
  h.Argon2id = [&n, real = h.Argon2id](auto... args) {
    ++n;
    return real(args...);
  };
  h.Pbkdf2Sha256 = [&n, real = h.Pbkdf2Sha256](auto... args) {
    ++n;
    return real(args...);
  };
  return h;
}

TEST_F(VaultTest, AStoreDerivesEveryKeyThroughItsOwnEnvironment) {
  int own = 0, fixture = 0;
  // Copied before the fixture's steps are wrapped below. Taken afterwards, the copy would contain
  // the fixture's counter, and each derivation would be counted on both sides.
  base::Environment ownEnv = env_;
  ownEnv.passwordHashing = Counting(ownEnv.passwordHashing, own);
  // The fixture's cost is 1, so a 2 in the written header can only have come from this
  // environment.
  ownEnv.passwordHashing.time = 2;
  env_.passwordHashing = Counting(env_.passwordHashing, fixture);
  const Store store = Store::NewForPaths(paths_, ownEnv);

  ASSERT_FALSE(store.Init(base::Background(), kPassword));
  EXPECT_EQ(nlohmann::json::parse(ReadVault())["header"]["kdf"]["time"], 2)
      << "a new wrap takes its cost from the store's environment";
  auto h = store.OpenWithPassword(base::Background(), kPassword);
  ASSERT_TRUE(h.has_value()) << h.error().message();
  ASSERT_FALSE(h->RekeyPassword(base::Background(), kPassword, "a different passphrase"));
  RewrapPassword(paths_.StatePath, "a different passphrase", OlderPbkdf2Spec());
  // Read after the rewrap and the rekey, so the difference below covers the rekdf alone.
  const int beforeRekdf = own;
  auto change = h->RekdfWithPassword(base::Background(), "a different passphrase");
  ASSERT_TRUE(change.has_value()) << change.error().message();
  // One PBKDF2 call opens the old wrap and one Argon2id call makes the new one, which is why the
  // counting wraps both functions.
  EXPECT_EQ(own - beforeRekdf, 2) << "the older spec is opened and the new one made here";
  EXPECT_EQ(fixture, 0) << "no key went through another store's environment";
}

TEST(Store_NewKdfSpec, TakesTheCostOfNewWrapsFromTheEnvironment) {
  // Uses a non-fatal check because a fatal one cannot return from a lambda that yields a value. On
  // failure the empty list differs from each expected triple, so the comparison fails too.
  auto cost = [](const base::Environment& env) {
    auto spec = newKdfSpec(env);
    EXPECT_TRUE(spec.has_value());
    return spec ? std::vector<uint32_t>{spec->time, spec->memory, spec->parallelism}
                : std::vector<uint32_t>{};
  };
  base::Environment env = base::Environment::System();
  EXPECT_EQ(cost(env), (std::vector<uint32_t>{3, 65536, 1}));
  // The cheap variant is a separate environment: the check after it still sees a memory cost of
  // 65536 in `env`.
  EXPECT_EQ(cost(testsupport::CheapKdf(env)), (std::vector<uint32_t>{1, 8, 1}));
  env.passwordHashing.time = 2;
  EXPECT_EQ(cost(env), (std::vector<uint32_t>{2, 65536, 1}));
}

TEST_F(VaultTest, AVaultOpenedFromPrevCannotChangeUntilRekeyRestoresTheFile) {
  Handle first = InitAndOpen();
  // This write moves the freshly created, empty state to ".prev", so what survives the removal
  // below has no "a".
  ASSERT_FALSE(SetConfig(first, "a", 1));
  ASSERT_FALSE(base::Remove(paths_.StatePath));

  auto h = store_.OpenWithPassword(base::Background(), kPassword);
  ASSERT_TRUE(h.has_value()) << h.error().message();
  // Reading from the previous copy is allowed, but an ordinary change needs the vault file and is
  // refused while it is missing.
  base::Error err = SetConfig(*h, "b", 2);
  EXPECT_TRUE(base::Is(err, ErrVaultNotInitialized)) << err.message();

  // Rekey is the way back: it writes a complete vault file from the state that was opened.
  ASSERT_FALSE(h->RekeyPassword(base::Background(), kPassword, "a new password"));
  auto reopened = store_.OpenWithPassword(base::Background(), "a new password");
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
  EXPECT_EQ(reopened->state().items.count("a"), 0u) << "the previous copy predates the change";
  // With the file restored, the same change that was refused above goes through.
  EXPECT_FALSE(SetConfig(*reopened, "b", 2));
}

// --- Rekey and rekdf -------------------------------------------------------------------------

TEST_F(VaultTest, RekeyChangesOnlyThePasswordWrap) {
  Handle h = InitAndOpen();
  ASSERT_FALSE(SetConfig(h, "k", "v"));
  EditVault(paths_.StatePath, [](nlohmann::ordered_json& env) {
    env["header"]["convenience_wrap"] = {{"nonce", "bm9uY2U="}, {"ciphertext", "Y3Q="}};
  });
  // Taken after the convenience wrap was planted, so the comparison isolates what the rekey itself
  // does.
  auto before = nlohmann::ordered_json::parse(ReadVault());

  // Both refusals come first and share the handle with the successful call, so they also show that
  // a refused attempt does not spoil the next one.
  EXPECT_EQ(h.RekeyPassword(base::Background(), kPassword, " ").message(),
            "master password is required");
  EXPECT_TRUE(base::Is(h.RekeyPassword(base::Background(), "wrong", "new password"),
                       ErrInvalidMasterPassword));
  ASSERT_FALSE(h.RekeyPassword(base::Background(), kPassword, "new password"));

  auto after = nlohmann::ordered_json::parse(ReadVault());
  // The state is encrypted under a key of its own, and the password only wraps that key. A new
  // password therefore needs a new wrap, while the data stays the same byte for byte.
  EXPECT_EQ(after["data"], before["data"]);
  // The convenience wrap offers a way in without the password, so a changed password has to end
  // it.
  EXPECT_FALSE(after["header"].contains("convenience_wrap"));
  EXPECT_NE(after["header"]["kdf"]["salt"], before["header"]["kdf"]["salt"]);
  EXPECT_TRUE(base::Is(store_.OpenWithPassword(base::Background(), kPassword).error(),
                       ErrInvalidMasterPassword));
  auto reopened = store_.OpenWithPassword(base::Background(), "new password");
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(Scratch(reopened->state(), "k"), "v");
  // The audit key outlives the password change, so events signed before the rekey can still be
  // verified after it.
  EXPECT_EQ(reopened->AuditHMACKey(), h.AuditHMACKey());

  auto events = AuditEvents();
  EXPECT_EQ(events.back().Type, "rekey");
  EXPECT_EQ(events.back().Details, (base::Json{{"convenience_cleared", true}}));
}

TEST_F(VaultTest, RekdfMovesAnOlderSpecToArgon2idAndKeepsTheConvenienceWrap) {
  // A vault written by an older version: nameless PBKDF2 spec.
  ASSERT_FALSE(store_.Init(base::Background(), kPassword));
  RewrapPassword(paths_.StatePath, kPassword, OlderPbkdf2Spec());
  EditVault(paths_.StatePath, [](nlohmann::ordered_json& env) {
    env["header"]["convenience_wrap"] = {{"nonce", "bm9uY2U="}, {"ciphertext", "Y3Q="}};
  });
  auto h = store_.OpenWithPassword(base::Background(), kPassword);
  ASSERT_TRUE(h.has_value()) << h.error().message();
  // The password is checked although the vault is already open, because the new wrap is derived
  // from it; accepting a wrong one would lock the owner out.
  EXPECT_TRUE(base::Is(h->RekdfWithPassword(base::Background(), "wrong").error(),
                       ErrInvalidMasterPassword));

  auto change = h->RekdfWithPassword(base::Background(), kPassword);
  ASSERT_TRUE(change.has_value()) << change.error().message();
  EXPECT_EQ(change->from, "pbkdf2-sha256");
  EXPECT_EQ(change->to, "argon2id");
  auto env = nlohmann::ordered_json::parse(ReadVault());
  EXPECT_EQ(env["header"]["kdf"]["name"], "argon2id");
  // The count belongs to the old derivation, so the new spec has to replace the object as a whole
  // and not be merged into it.
  EXPECT_FALSE(env["header"]["kdf"].contains("iterations"));
  // Unlike a rekey, this keeps the same password and state key, so the saved convenience wrap
  // remains valid and stays.
  EXPECT_EQ(env["header"]["convenience_wrap"]["ciphertext"], "Y3Q=");
  EXPECT_TRUE(store_.OpenWithPassword(base::Background(), kPassword).has_value());
  auto events = AuditEvents();
  EXPECT_EQ(events.back().Type, "rekdf");
  EXPECT_EQ(events.back().Details, (base::Json{{"from", "pbkdf2-sha256"}, {"to", "argon2id"}}));
}

// --- Convenience unlock ----------------------------------------------------------------------

TEST_F(VaultTest, ConvenienceUnlockIsUnavailableOnThisPlatform) {
  Handle h = InitAndOpen();
  std::string before = ReadVault();
  base::Error err = h.EnableConvenienceUnlock(base::Background());
  EXPECT_TRUE(base::Is(err, ErrKeyringUnavailable));
  EXPECT_EQ(err.message(),
            "keyring convenience unlock unavailable: keychain write failed: keyring convenience "
            "unlock unavailable");
  // A failed keychain write must leave no wrap in the file, since no key would exist to open it.
  EXPECT_EQ(ReadVault(), before);

  auto noWrap = store_.OpenWithConvenienceUnlock(base::Background());
  ASSERT_FALSE(noWrap.has_value());
  EXPECT_EQ(noWrap.error().message(),
            "keyring convenience unlock unavailable: no saved convenience key is configured for "
            "this vault");

  // Plants a wrap so that the open gets past the check for a configured one and reaches the
  // keyring, which then gives the other message.
  EditVault(paths_.StatePath, [](nlohmann::ordered_json& env) {
    env["header"]["convenience_wrap"] = {{"nonce", "bm9uY2U="}, {"ciphertext", "Y3Q="}};
  });
  auto elsewhere = store_.OpenWithConvenienceUnlock(base::Background());
  ASSERT_FALSE(elsewhere.has_value());
  EXPECT_TRUE(base::Is(elsewhere.error(), ErrKeyringUnavailable));
  EXPECT_EQ(elsewhere.error().message(),
            "keyring convenience unlock unavailable: keychain read failed: keyring convenience "
            "unlock unavailable");

  // Turning it off works without a usable keyring. The result tells whether there was a wrap to
  // remove: true the first time, false the second.
  auto removed = h.DisableConvenienceUnlock(base::Background());
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(nlohmann::ordered_json::parse(ReadVault())["header"].contains("convenience_wrap"));
  auto again = h.DisableConvenienceUnlock(base::Background());
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
}

TEST_F(VaultTest, ConvenienceUnlockWithAWorkingKeyringUntilRekey) {
  auto keyring = std::make_shared<MemoryKeyring>();
  // The store is replaced before the vault is opened, so that the handle works with this keyring.
  // The test keeps its own pointer to inspect and alter the entries.
  store_ = Store::NewForPaths(paths_, env_, keyring);
  Handle h = InitAndOpen();
  ASSERT_FALSE(SetConfig(h, "k", "v"));
  ASSERT_FALSE(h.EnableConvenienceUnlock(base::Background()));
  ASSERT_EQ(keyring->entries_.size(), 1u);
  // The key is saved as hex text: 32 bytes give 64 characters.
  EXPECT_EQ(keyring->entries_.begin()->second.size(), 64u);

  auto opened = store_.OpenWithConvenienceUnlock(base::Background());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(Scratch(opened->state(), "k"), "v");

  // Puts another random key of the right form in its place. The value still decodes, so the
  // failure can only come from its not fitting the wrap.
  keyring->entries_.begin()->second = base::HexEncode(base::RandomBytes(32));
  auto stale = store_.OpenWithConvenienceUnlock(base::Background());
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().message(),
            "keyring convenience unlock unavailable: stored convenience key no longer matches "
            "this vault");

  ASSERT_FALSE(h.RekeyPassword(base::Background(), kPassword, "new password"));
  auto afterRekey = store_.OpenWithConvenienceUnlock(base::Background());
  ASSERT_FALSE(afterRekey.has_value());
  // The message is now about a missing key and no longer about a mismatch, which shows that the
  // rekey removed the wrap itself.
  EXPECT_TRUE(base::HasPrefix(afterRekey.error().message(),
                              "keyring convenience unlock unavailable: no saved convenience key"));
}

TEST(Store_DecodeConvenienceKey, TrimsHexAndFallsBackToTheText) {
  // The blanks around the text are dropped before decoding, so 64 characters "a" become 32 bytes
  // of 0xaa.
  auto hex = decodeConvenienceKey(" " + std::string(64, 'a') + "\n");
  ASSERT_TRUE(hex.has_value());
  EXPECT_EQ(hex->size(), 32u);
  EXPECT_EQ((*hex)[0], 0xaa);
  auto text = decodeConvenienceKey(" not hex ");
  ASSERT_TRUE(text.has_value());
  // Text that is not hex is returned unchanged, with its outer blanks: the trimming serves the hex
  // attempt alone.
  EXPECT_EQ(text->view(), " not hex ");
  auto blank = decodeConvenienceKey(" \t ");
  ASSERT_FALSE(blank.has_value());
  EXPECT_TRUE(base::Is(blank.error(), ErrKeyringUnavailable));
}

TEST(Store_KeyringAccount, OnePerHomePathText) {
  const base::Environment env = base::Environment::System();
  auto a = Store::NewForPaths(testing::PathsFor("/home/u/.velk"), env);
  auto b = Store::NewForPaths(testing::PathsFor("/home/u/.velk"), env);
  paths::Paths slash = testing::PathsFor("/home/u/.velk");
  // The same directory with a slash at its end. The account is formed from the path as written, so
  // this spelling gives another account.
  slash.HomeDir += "/";
  auto c = Store::NewForPaths(slash, env);
  EXPECT_EQ(a.keyringAccount(), b.keyringAccount());
  EXPECT_NE(a.keyringAccount(), c.keyringAccount());
  // Only the first 16 hex digits of the hash are used. A change to this format would make keys
  // saved under the old account name impossible to find.
  EXPECT_EQ(a.keyringAccount(), "vault:" + base::Sha256Hex("/home/u/.velk").substr(0, 16));
}

// --- Audit key and password policy ------------------------------------------------------------

TEST_F(VaultTest, AuditKeyIsPerVault) {
  Handle one = InitAndOpen();
  auto two = store_.OpenWithPassword(base::Background(), kPassword);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(one.AuditHMACKey().size(), 32u);
  EXPECT_EQ(one.AuditHMACKey(), two->AuditHMACKey());

  testing::TempDir other;
  Store otherStore = Store::NewForPaths(testing::PathsFor(other.path()), env_);
  ASSERT_FALSE(otherStore.Init(base::Background(), kPassword));
  auto three = otherStore.OpenWithPassword(base::Background(), kPassword);
  ASSERT_TRUE(three.has_value());
  // Both vaults have the same password, so the differing keys show that the audit key does not
  // follow from the password alone.
  EXPECT_NE(one.AuditHMACKey(), three->AuditHMACKey());
}

TEST(Store_EnforcePasswordPolicy, LengthInCharactersAndDistinctness) {
  const std::string shortMsg =
      "master password must be at least 12 characters; pass --skip-password-policy to override";
  const std::string sameMsg =
      "master password must contain more than one distinct character; pass "
      "--skip-password-policy to override";
  struct Case {
    std::string password;
    std::string want;
  };
  // Twelve characters of three bytes each: long enough at 36 bytes, yet one character repeated. A
  // check for distinct bytes would see three different ones and let it pass.
  std::string euro12;
  for (int i = 0; i < 12; ++i) euro12 += "\xE2\x82\xAC";
  // The second password has 4 three-byte characters and 6 letters: 18 bytes but 10 characters, so
  // counting bytes would accept it. Its literal is split because "abcdef" are hex digits and would
  // otherwise be read as part of the last escape.
  const std::vector<Case> cases = {
      {"abcdefghijk", shortMsg},
      {"\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"
       "abcdef",
       shortMsg},  // 10 characters
      {"aaaaaaaaaaaa", sameMsg},
      {euro12, sameMsg},
      {"aaaaaaaaaaab", ""},
      {"correct horse", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EnforcePasswordPolicy(c.password).message(), c.want) << c.password;
  }
}

// --- Read-modify-write -------------------------------------------------------------------------

TEST_F(VaultTest, MutateWritesOnTopOfTheFreshestStateAndAudits) {
  // Two handles on the same vault stand for two processes that opened it at the same moment.
  Handle a = InitAndOpen();
  auto b = store_.OpenWithPassword(base::Background(), kPassword);
  ASSERT_TRUE(b.has_value());
  ASSERT_FALSE(SetConfig(a, "from_a", 1));
  // `b` still holds the state from before `a`'s change; its change must not drop it.
  ASSERT_FALSE(b->Mutate(
      [](State& s) {
        PutScratch(s, "from_b", 2);
        return base::Error{};
      },
      AuditEvent{"test.change", "user", base::Json{{"key", "from_b"}}}));
  // The handle's own state is refreshed as well: after the change it shows the other handle's
  // entry next to its own.
  EXPECT_EQ(b->state().items.size(), 2u);
  auto reopened = store_.OpenWithPassword(base::Background(), kPassword);
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(reopened->state().items.size(), 2u);
  auto events = AuditEvents();
  EXPECT_EQ(events.back().Type, "test.change");
  EXPECT_EQ(events.back().Scheme, "hmac-sha256-v1");
}

TEST_F(VaultTest, AFailedOrDiscardedChangeWritesNothing) {
  Handle h = InitAndOpen();
  std::string before = ReadVault();
  size_t eventsBefore = AuditEvents().size();
  // Kept in a variable so that the check below can tell this very error from one made by the
  // store.
  base::Error refused = base::NewError("refused");
  base::Error err = h.Mutate(
      [&](State& s) {
        PutScratch(s, "half", true);
        return refused;
      },
      AuditEvent{"test.change", "user", {}});
  EXPECT_TRUE(base::Is(err, refused));
  // The callback had already added the entry when it failed, so the handle must not take over the
  // half-finished state.
  EXPECT_FALSE(h.state().items.count("half"));

  // Discarding is not a failure: the call reports success, yet writes neither the vault nor the
  // event passed with it.
  ASSERT_FALSE(
      h.Update([](State&) { return base::Result<Handle::Commit>(Handle::Commit::discard); },
               AuditEvent{"test.change", "user", {}}));
  EXPECT_EQ(ReadVault(), before);
  EXPECT_EQ(AuditEvents().size(), eventsBefore);
}

// A write stopped at a point between its vault file and its audit event (faked by steps of the
// store's environment that fail, or throw where a kill would stop the process): afterwards a
// stored change without its event is reported as a gap, and the next open appends the event, so
// a stored change ends with its event exactly once and a change not stored with none.
TEST_F(VaultTest, AChangeAndItsAuditEventArePairedWhereverAWriteStops) {
  // An empty type of its own, so the catch below takes just the simulated stop and lets a real
  // exception fail the test.
  struct Stopped {};
  struct Case {
    std::string name;
    // Installs the fault on the environment.
    std::function<void(base::Environment&, const paths::Paths&)> fault;
    // Whether the change reached the vault file. The rename decides this, so only the first case
    // has it false.
    bool stored;
    bool gapBeforeTheNextOpen;
    int eventsBeforeTheNextOpen;
  };
  // The faults hold a reference to this copy and pass other calls on to it, so it must outlive the
  // cases. It also restores the environment after each round.
  const base::Environment real = env_;
  const std::vector<Case> cases = {
      {"stopped before the vault file's rename",
       [&real](base::Environment& env, const paths::Paths& p) {
         // Stops only the rename onto the vault file; renames to other targets work as usual, so
         // the write gets as far as it can.
         env.files.Rename = [&real, p](std::string_view from, std::string_view to) {
           if (to == p.StatePath) throw Stopped{};
           return real.files.Rename(from, to);
         };
       },
       false, false, 0},
      {"stopped right after the vault file's rename",
       [&real](base::Environment& env, const paths::Paths& p) {
         // Does the rename first and throws afterwards: the new state is on disk, but nothing
         // after that step has run.
         env.files.Rename = [&real, p](std::string_view from, std::string_view to) {
           base::Error err = real.files.Rename(from, to);
           if (to == p.StatePath) throw Stopped{};
           return err;
         };
       },
       true, true, 0},
      {"the audit log refuses the event",
       [](base::Environment& env, const paths::Paths&) {
         // The audit log's lock is the only lock taken through the environment.
         env.files.Flock = [](int, int) {
           // A failed flock returns -1 and gives its reason in errno, so the fake has to set both.
           errno = ENOLCK;
           return -1;
         };
       },
       true, true, 0},
      {"stopped after the event, before its record is dropped",
       [&real](base::Environment& env, const paths::Paths& p) {
         // The event is in the log by now, but the file recording it as pending stays. The next
         // open has to notice that and not add the event again.
         env.files.Remove = [&real, p](std::string_view path) {
           if (path == p.StatePath + ".audit-pending") throw Stopped{};
           return real.files.Remove(path);
         };
       },
       true, false, 1},
  };
  { Handle h = InitAndOpen(); }
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // A key for each round, because the vault is shared and carries the entries of earlier rounds
    // along.
    const std::string key = "change_" + std::to_string(i);
    const size_t before = AuditEvents().size();
    // Counts from the position the log had at the start of the round, and matches the type and
    // key, so events of other kinds do not disturb the count.
    auto changedBy = [&](const std::vector<audit::Event>& events) {
      return std::count_if(events.begin() + static_cast<std::ptrdiff_t>(before), events.end(),
                           [&](const audit::Event& e) {
                             return e.Type == "test.change" && e.Details.value("key", "") == key;
                           });
    };
    {
      // The inner block ends the handle's life before the next open, as the end of a stopped
      // process would.
      auto h = store_.OpenWithPassword(base::Background(), kPassword);
      ASSERT_TRUE(h.has_value()) << h.error().message();
      // Installed after the open, so that the fault strikes the change and not the opening before
      // it.
      c.fault(env_, paths_);
      try {
        (void)h->Mutate(
            [&](State& s) {
              PutScratch(s, key, true);
              return base::Error{};
            },
            AuditEvent{"test.change", "user", base::Json{{"key", key}}});
      } catch (const Stopped&) {
      }
      // Restored before the checks, so the next open does its repair with working file operations.
      env_ = real;
    }
    // Stopped before its own rename, the write leaves the previous copy as a second name of the
    // vault file, which is reported until the next open writes the copy afresh.
    const bool sharedCopy = !c.stored;
    EXPECT_EQ(VaultFileProblem(store_).find("second name") != std::string::npos, sharedCopy)
        << VaultFileProblem(store_);
    EXPECT_EQ(!PendingAuditGap(store_).empty(), c.gapBeforeTheNextOpen) << PendingAuditGap(store_);
    EXPECT_EQ(changedBy(AuditEvents()), c.eventsBeforeTheNextOpen);

    auto next = store_.OpenWithPassword(base::Background(), kPassword);
    ASSERT_TRUE(next.has_value()) << next.error().message();
    // An absent entry reads as null, so this asks whether the change is in the state, which must
    // not depend on the repair.
    EXPECT_EQ(!Scratch(next->state(), key).is_null(), c.stored);
    // Exactly one event for a stored change, including the last case, where the event was already
    // written before the stop.
    EXPECT_EQ(changedBy(AuditEvents()), c.stored ? 1 : 0);
    EXPECT_EQ(PendingAuditGap(store_), "");
    EXPECT_EQ(VaultFileProblem(store_), "");
    EXPECT_FALSE(std::filesystem::exists(paths_.StatePath + ".audit-pending"));
    // Checks the log with the vault's audit key, so an event appended late has to fit in like one
    // written on time. An empty error means it does.
    EXPECT_FALSE(audit::Log(paths_.AuditPath, env_).WithKey(next->AuditHMACKey()).Verify());
  }
}

TEST_F(VaultTest, EightProcessesChangingAtOnceLoseNothing) {
  Handle parent = InitAndOpen();
  constexpr int kProcs = 8;
  constexpr int kChangesEach = 5;
  // Filled while preparing and used by the body. Both run in the same forked child, on its own
  // copy of memory, so the children do not share a handle and the parent's stays empty.
  std::optional<Handle> child;
  std::vector<int> codes = ForkAtOnce(
      kProcs,
      [&](int) {
        // Every child opens before any of them writes, so each holds a stale state.
        auto h = store_.OpenWithPassword(base::Background(), kPassword);
        // Exit code 2 means that the open failed and 3 that a change did, so a failing comparison
        // shows which step went wrong.
        if (!h) return 2;
        child.emplace(std::move(*h));
        return 0;
      },
      [&](int i) {
        for (int j = 0; j < kChangesEach; ++j) {
          // The names differ across children and rounds, from "p0_0" to "p7_4", so an entry can go
          // missing only if one process wrote over another's change.
          if (SetConfig(*child, "p" + std::to_string(i) + "_" + std::to_string(j), j)) return 3;
        }
        return 0;
      });
  EXPECT_EQ(codes, std::vector<int>(kProcs, 0));

  auto h = store_.OpenWithPassword(base::Background(), kPassword);
  ASSERT_TRUE(h.has_value());
  // Eight processes with five changes each must leave 40 entries. A write based on the stale state
  // held since the open would lose some of them.
  EXPECT_EQ(h->state().items.size(), static_cast<size_t>(kProcs * kChangesEach));
  struct stat st {};
  ASSERT_EQ(::stat((paths_.StatePath + ".lock").c_str(), &st), 0);
  // The mask includes the setuid, setgid and sticky bits, so the mode has to be 0600 and nothing
  // more.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(VaultTest, KillingAWriterNeverLeavesAnUnopenableVault) {
  Handle h = InitAndOpen();
  // A state of some size, so that a write takes long enough to be interrupted inside.
  ASSERT_FALSE(h.Mutate([](State& s) {
    // About 200,000 characters of filler in 2000 entries, whose number is checked again after each
    // kill.
    for (int i = 0; i < 2000; ++i) PutScratch(s, "filler" + std::to_string(i), std::string(100, 'x'));
    return base::Error{};
  }));
  // A fixed seed repeats the same delays from run to run, though where each kill lands still
  // depends on timing.
  std::mt19937 rng(12345);
  // Up to 30 milliseconds, so that some kills hit the open and others fall among the writes.
  std::uniform_int_distribution<int> delayUs(0, 30000);
  for (int round = 0; round < 25; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto child = store_.OpenWithPassword(base::Background(), kPassword);
      if (!child) ::_exit(2);
      // Has no end of its own: the child writes until it is killed. The results are ignored, as
      // the parent judges by the file alone.
      for (int n = 0;; ++n) (void)SetConfig(*child, "counter", n);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs(rng)));
    ::kill(pid, SIGKILL);
    // Also waits for the child to be gone before the vault is opened. An exit code of 2 instead of
    // 137 would mean that the child could not open the vault an earlier round left.
    EXPECT_EQ(ExitCodeOf(pid), 128 + SIGKILL);
    auto opened = store_.OpenWithPassword(base::Background(), kPassword);
    ASSERT_TRUE(opened.has_value()) << "round " << round << ": " << opened.error().message();
    // The child may be killed before its first write lands: the counter is then absent.
    const size_t withCounter = opened->state().items.count("counter");
    // Either 2000 or 2001 entries. Anything else would mean that a partly written state was
    // accepted.
    ASSERT_EQ(opened->state().items.size(), 2000u + withCounter) << "round " << round;
  }
}

}  // namespace
}  // namespace velk::store
