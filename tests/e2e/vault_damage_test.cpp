// The vault file's damage and deletions from the outside: a damaged vault file (also a sealed
// state that no longer authenticates) is reported, read from its previous copy by reads and
// changes alike and kept aside by the next write; a vault file that is gone is never replaced by
// a new vault; a deleted value is gone from the vault file and its previous copy as their format
// reads them; racing writers of one name and commands killed at every call that changes a file
// lose nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/crypto.hpp"
#include "e2e_support.hpp"

namespace velk::e2e {

// From init_test.cpp: the vault file opened from its format alone.
std::optional<nlohmann::json> ReadVaultState(const std::filesystem::path& path,
                                             const std::string& password);
std::map<std::string, std::string> LiveItemValues(const nlohmann::json& state);

namespace vault_damage_e2e {

using velk::testing::VelkRun;

constexpr char kPassword[] = "vault damage password";
constexpr char kNewPassword[] = "new password here 1";

class VaultDamageE2E : public velk::testing::VelkSandbox {
 protected:
  void SetUp() override {
    VelkSandbox::SetUp();
    env_["VELK_MASTER_PASSWORD"] = kPassword;
    VelkRun init = velk({"init"});
    ASSERT_EQ(init.status, 0) << init.err;
  }
  std::filesystem::path home() const { return dir_ / "velk-home"; }
  std::filesystem::path vault() const { return home() / "vault.json.enc"; }
  std::filesystem::path prev() const { return home() / "vault.json.enc.prev"; }

  VelkRun add(const std::string& name, const std::string& value) {
    return velk({"secret", "add", "--vault-only", name, "--from-stdin"}, value);
  }
  void damage() { std::ofstream(vault(), std::ios::trunc) << "{"; }
  std::vector<std::filesystem::path> damagedCopies() const {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(home())) {
      if (e.path().filename().string().rfind("vault.json.enc.damaged-", 0) == 0) {
        out.push_back(e.path());
      }
    }
    return out;
  }
  VelkRun rekey(const std::string& to) {
    env_["VELK_NEW_MASTER_PASSWORD"] = to;
    VelkRun r = velk({"vault", "rekey"});
    env_.erase("VELK_NEW_MASTER_PASSWORD");
    return r;
  }
  // The live values of the envelope at `path`, opened with either password.
  std::map<std::string, std::string> valuesAt(const std::filesystem::path& path) {
    try {
      for (const char* password : {kPassword, kNewPassword}) {
        if (auto state = ReadVaultState(path, password)) return LiveItemValues(*state);
      }
    } catch (const std::exception&) {
      // Not JSON at all (an empty or cut file): unreadable as well.
    }
    return {{"<unreadable>", path.string()}};
  }
  // The rest of a damage case once the reads saw it: a wrong password is still refused; the
  // next change (an add of `added`, or a rekey) tells `notice`, keeps one damaged copy aside and
  // leaves the previous copy `cleanPrev` as it was; the vault file then holds `want` (and
  // `added`) and reads without a warning.
  void expectTheNextChangeMendsIt(bool rekeyIt, const std::pair<std::string, std::string>& added,
                                  const std::string& notice, const std::string& cleanPrev,
                                  const std::map<std::string, std::string>& want) {
    env_["VELK_MASTER_PASSWORD"] = "not the password";
    VelkRun wrong = velk({"secret", "list"});
    EXPECT_EQ(wrong.status, 3) << wrong.err;
    EXPECT_NE(wrong.err.find("invalid master password"), std::string::npos) << wrong.err;
    env_["VELK_MASTER_PASSWORD"] = kPassword;

    VelkRun change = rekeyIt ? rekey(kNewPassword) : add(added.first, added.second);
    ASSERT_EQ(change.status, 0) << change.err;
    EXPECT_NE(change.err.find(notice), std::string::npos) << change.err;
    EXPECT_EQ(damagedCopies().size(), 1u);
    EXPECT_EQ(slurp(prev()), cleanPrev) << "damage never replaces the previous copy";
    auto values = valuesAt(vault());
    for (const auto& [name, value] : want) EXPECT_EQ(values[name], value) << name;
    if (!rekeyIt) {
      EXPECT_EQ(values[added.first], added.second);
    }
    if (rekeyIt) env_["VELK_MASTER_PASSWORD"] = kNewPassword;
    VelkRun clean = velk({"secret", "list"});
    ASSERT_EQ(clean.status, 0) << clean.err;
    EXPECT_EQ(clean.err.find("warning"), std::string::npos) << clean.err;
  }
  static bool mentionsNewVault(const std::string& text) {
    return text.find("setup") != std::string::npos || text.find("velk init") != std::string::npos;
  }
};

TEST_F(VaultDamageE2E, ADamagedVaultFileIsReportedAndNothingReadableIsLost) {
  ASSERT_EQ(add("ONE", "v1-aaaaaaaa").status, 0);
  ASSERT_EQ(add("TWO", "v2-bbbbbbbb").status, 0);
  damage();

  VelkRun list = velk({"secret", "list"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("ONE"), std::string::npos) << list.out;
  const std::string notice = "[velk] warning: the vault file " + vault().string() + " is damaged";
  EXPECT_EQ(list.err.find(notice), list.err.rfind(notice)) << list.err;
  EXPECT_NE(list.err.find(notice), std::string::npos) << list.err;
  EXPECT_NE(list.err.find(prev().string()), std::string::npos) << list.err;
  EXPECT_NE(list.err.find("velk restore-backup"), std::string::npos) << list.err;

  // A change and a rekey both build on the copy the reads saw, and keep the damage aside.
  struct Step {
    std::string name;
    std::function<VelkRun()> run;
  };
  const std::vector<Step> steps = {
      {"secret add", [&] { return add("THREE", "v3-cccccccc"); }},
      {"vault rekey",
       [&] {
         env_["VELK_NEW_MASTER_PASSWORD"] = kNewPassword;
         VelkRun r = velk({"vault", "rekey"});
         env_.erase("VELK_NEW_MASTER_PASSWORD");
         return r;
       }},
  };
  const std::string prevBefore = slurp(prev());
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i].name);
    damage();
    VelkRun r = steps[i].run();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(notice), std::string::npos) << r.err;
    std::vector<std::filesystem::path> kept = damagedCopies();
    ASSERT_EQ(kept.size(), i + 1);
    for (const auto& path : kept) {
      EXPECT_EQ(slurp(path), "{");
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    EXPECT_EQ(slurp(prev()), prevBefore) << "the previous copy is never replaced by damage";
  }

  ASSERT_TRUE(ReadVaultState(prev(), kPassword).has_value()) << "the previous copy still reads";
  auto state = ReadVaultState(vault(), kNewPassword);
  ASSERT_TRUE(state.has_value());
  auto values = LiveItemValues(*state);
  EXPECT_EQ(values["ONE"], "v1-aaaaaaaa");
}

TEST_F(VaultDamageE2E, ADeletedValueIsGoneFromTheVaultFileAndItsPreviousCopy) {
  ASSERT_EQ(add("KEEP", "keep-value-1234").status, 0);
  ASSERT_EQ(add("GONE", "gone-value-5678").status, 0);
  VelkRun del = velk({"secret", "delete", "--yes", "GONE"});
  ASSERT_EQ(del.status, 0) << del.err;

  const std::string encoded = base::Base64Encode(std::string_view("gone-value-5678"));
  for (const auto& path : {vault(), prev()}) {
    SCOPED_TRACE(path.string());
    auto state = ReadVaultState(path, kPassword);
    ASSERT_TRUE(state.has_value());
    const std::string text = state->dump();
    EXPECT_EQ(text.find(encoded), std::string::npos) << text;
    EXPECT_NE(text.find("\"GONE\""), std::string::npos) << "the record stays";
    EXPECT_EQ(LiveItemValues(*state)["KEEP"], "keep-value-1234");
  }
}

// With the vault file gone, what is left is the only copy of every value: nothing may write a
// new vault over it, no message sends the user there, and the repair the messages name works.
TEST_F(VaultDamageE2E, AMissingVaultFileIsNeverReplacedByANewVaultAndRekeyRepairsIt) {
  ASSERT_EQ(add("ONE", "v1-aaaaaaaa").status, 0);
  ASSERT_EQ(add("TWO", "v2-bbbbbbbb").status, 0);
  ASSERT_EQ(add("THREE", "v3-cccccccc").status, 0);
  std::filesystem::remove(vault());
  const std::string prevBefore = slurp(prev());

  VelkRun list = velk({"secret", "list"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("TWO"), std::string::npos) << list.out;
  EXPECT_NE(list.err.find("velk vault rekey"), std::string::npos) << list.err;
  EXPECT_FALSE(mentionsNewVault(list.err)) << list.err;

  VelkRun refusedAdd = add("FOUR", "v4-dddddddd");
  EXPECT_EQ(refusedAdd.status, 3) << refusedAdd.err;
  EXPECT_NE(refusedAdd.err.find("is missing, but its previous copy"), std::string::npos)
      << refusedAdd.err;
  EXPECT_NE(refusedAdd.err.find("velk vault rekey"), std::string::npos) << refusedAdd.err;
  EXPECT_FALSE(mentionsNewVault(refusedAdd.err)) << refusedAdd.err;

  struct NewVault {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  };
  const std::vector<NewVault> attempts = {
      {"init", {"init"}, {}},
      {"init with another password", {"init"}, {{"VELK_MASTER_PASSWORD", "another password 12"}}},
      {"setup --non-interactive",
       {"setup", "--non-interactive", "--master-password-env", "SETUP_PW"},
       {{"SETUP_PW", "another password 12"}}},
  };
  for (const NewVault& attempt : attempts) {
    SCOPED_TRACE(attempt.name);
    auto saved = env_;
    for (const auto& [k, v] : attempt.env) env_[k] = v;
    VelkRun r = velk(attempt.args);
    env_ = saved;
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("vault already exists"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(prev().string()), std::string::npos) << r.err;
    EXPECT_FALSE(mentionsNewVault(r.out + r.err)) << r.out << r.err;
    EXPECT_FALSE(std::filesystem::exists(vault()));
    EXPECT_EQ(slurp(prev()), prevBefore);
  }

  VelkRun doctor = velk({"doctor"});
  EXPECT_NE(doctor.out.find("is missing, but its previous copy"), std::string::npos) << doctor.out;

  VelkRun repaired = rekey(kNewPassword);
  ASSERT_EQ(repaired.status, 0) << repaired.err;
  ASSERT_TRUE(std::filesystem::exists(vault()));
  env_["VELK_MASTER_PASSWORD"] = kNewPassword;
  VelkRun after = add("FOUR", "v4-dddddddd");
  ASSERT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(after.err.find("warning"), std::string::npos) << after.err;
  auto values = valuesAt(vault());
  EXPECT_EQ(values["ONE"], "v1-aaaaaaaa");
  EXPECT_EQ(values["TWO"], "v2-bbbbbbbb");
  EXPECT_EQ(values["FOUR"], "v4-dddddddd");
}

// One changed character of the sealed state (or a byte that is not base64) after the password
// opened the key wrap: damage, read from the previous copy, not a wrong password.
TEST_F(VaultDamageE2E, DamageInsideTheSealedStateIsReadFromThePreviousCopy) {
  ASSERT_EQ(add("ONE", "v1-aaaaaaaa").status, 0);
  ASSERT_EQ(add("TWO", "v2-bbbbbbbb").status, 0);
  struct Case {
    std::string name;
    char replacement;  // 0: the character is changed to another base64 one
    bool rekey;
  };
  const std::vector<Case> cases = {
      {"changed base64 character, then add", 0, false},
      {"changed base64 character, then rekey", 0, true},
      {"non-base64 byte, then add", '*', false},
      {"non-base64 byte, then rekey", '*', true},
  };
  const std::string cleanVault = slurp(vault());
  const std::string cleanPrev = slurp(prev());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_["VELK_MASTER_PASSWORD"] = kPassword;
    for (const auto& e : std::filesystem::directory_iterator(home())) {
      if (e.path().filename().string().rfind("vault.json.enc.damaged-", 0) == 0) {
        std::filesystem::remove(e.path());
      }
    }
    {
      std::ofstream(prev(), std::ios::trunc) << cleanPrev;
      auto envelope = nlohmann::ordered_json::parse(cleanVault);
      std::string ct = envelope["data"]["ciphertext"].get<std::string>();
      char& at = ct[ct.size() / 2];
      at = c.replacement != 0 ? c.replacement : (at == 'A' ? 'B' : 'A');
      envelope["data"]["ciphertext"] = ct;
      std::ofstream(vault(), std::ios::trunc) << envelope.dump(2);
    }
    const std::string notice = "[velk] warning: the vault file " + vault().string() + " is damaged";

    VelkRun list = velk({"secret", "list"});
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("ONE"), std::string::npos) << list.out;
    EXPECT_NE(list.err.find(notice), std::string::npos) << list.err;
    // The doctor says so too, not that the vault opens as it should.
    VelkRun doctor = velk({"doctor"});
    EXPECT_NE(doctor.out.find("vault opens only from its previous copy"), std::string::npos)
        << doctor.out;
    EXPECT_EQ(doctor.out.find("vault opens successfully"), std::string::npos) << doctor.out;

    expectTheNextChangeMendsIt(c.rekey, {"THREE", "v3-cccccccc"}, notice, cleanPrev,
                               {{"ONE", "v1-aaaaaaaa"}});
  }
}

// One change in the vault file's header while its previous copy opens with the same password:
// damage, not a wrong password. Reads warn and see every value, the doctor names it (never a
// missing vault), a change or a rekey keeps the damaged file aside and writes a sound header.
TEST_F(VaultDamageE2E, ADamagedHeaderIsReadThroughThePreviousCopy) {
  ASSERT_EQ(add("ONE", "v1-aaaaaaaa").status, 0);
  ASSERT_EQ(add("TWO", "v2-bbbbbbbb").status, 0);
  ASSERT_EQ(add("THREE", "v3-cccccccc").status, 0);
  const std::string cleanVault = slurp(vault());
  const std::string cleanPrev = slurp(prev());
  auto otherChar = [](std::string& s) { s[s.size() / 2] = s[s.size() / 2] == 'A' ? 'B' : 'A'; };
  struct Case {
    std::string name;
    std::function<void(nlohmann::ordered_json& header)> damage;
    bool rekey;
  };
  const std::vector<Case> cases = {
      {"wrap ciphertext, then add",
       [&](nlohmann::ordered_json& h) {
         std::string ct = h["password_wrap"]["ciphertext"];
         otherChar(ct);
         h["password_wrap"]["ciphertext"] = ct;
       },
       false},
      {"salt, then rekey",
       [&](nlohmann::ordered_json& h) {
         std::string salt = h["kdf"]["salt"];
         otherChar(salt);
         h["kdf"]["salt"] = salt;
       },
       true},
      {"kdf parameters renamed, then add",
       [](nlohmann::ordered_json& h) {
         h["kdg"] = h["kdf"];
         h.erase("kdf");
       },
       false},
      {"memory, then rekey", [](nlohmann::ordered_json& h) { h["kdf"]["memory"] = 65537; }, true},
  };
  const std::string notice = "[velk] warning: the vault file " + vault().string() + " is damaged";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_["VELK_MASTER_PASSWORD"] = kPassword;
    for (const auto& path : damagedCopies()) std::filesystem::remove(path);
    {
      std::ofstream(prev(), std::ios::trunc) << cleanPrev;
      auto envelope = nlohmann::ordered_json::parse(cleanVault);
      c.damage(envelope["header"]);
      std::ofstream(vault(), std::ios::trunc) << envelope.dump(2);
    }
    VelkRun list = velk({"secret", "list"});
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("THREE"), std::string::npos) << list.out;
    EXPECT_NE(list.err.find(notice), std::string::npos) << list.err;

    VelkRun doctor = velk({"doctor", "--json"});
    EXPECT_EQ(doctor.out.find("\"vault_state\":\"missing\""), std::string::npos) << doctor.out;
    EXPECT_EQ(doctor.out.find("vault opens successfully"), std::string::npos) << doctor.out;

    expectTheNextChangeMendsIt(c.rekey, {"FOUR", "v4-dddddddd"}, notice, cleanPrev,
                               {{"ONE", "v1-aaaaaaaa"}, {"THREE", "v3-cccccccc"}});
  }
}

// What the doctor says of a previous copy that an open can judge only with the vault key: a
// damaged one (which the open writes afresh), one that is the vault file under a second name,
// and one of another vault (the vault file copied in from another home).
TEST_F(VaultDamageE2E, TheDoctorNamesAPreviousCopyThatIsNotThisVaultsSoundCopy) {
  ASSERT_EQ(add("ONE", "v1-aaaaaaaa").status, 0);
  ASSERT_EQ(add("TWO", "v2-bbbbbbbb").status, 0);
  const std::string cleanVault = slurp(vault());
  const std::string cleanPrev = slurp(prev());
  // Another home's vault under the same password.
  const std::filesystem::path otherHome = dir_ / "other-home";
  {
    auto saved = env_;
    env_["VELK_HOME"] = otherHome.string();
    ASSERT_EQ(velk({"init"}).status, 0);
    ASSERT_EQ(add("OTHER", "vo-eeeeeeee").status, 0);
    env_ = saved;
  }
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string said;
    bool rewritten;  // the doctor's open wrote the previous copy afresh
  };
  const std::vector<Case> cases = {
      {"damaged state",
       [&] {
         auto envelope = nlohmann::ordered_json::parse(cleanPrev);
         std::string ct = envelope["data"]["ciphertext"];
         ct[ct.size() / 2] = ct[ct.size() / 2] == 'A' ? 'B' : 'A';
         envelope["data"]["ciphertext"] = ct;
         std::ofstream(prev(), std::ios::trunc) << envelope.dump(2);
       },
       "is damaged", true},
      {"second name",
       [&] {
         std::filesystem::remove(prev());
         std::filesystem::create_hard_link(vault(), prev());
       },
       "second name of the vault file", true},
      {"another vault",
       [&] { std::ofstream(vault(), std::ios::trunc) << slurp(otherHome / "vault.json.enc"); },
       "belongs to another vault", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(vault());
    std::filesystem::remove(prev());
    std::ofstream(vault()) << cleanVault;
    std::ofstream(prev()) << cleanPrev;
    c.arrange();
    const std::string before = slurp(vault());
    VelkRun doctor = velk({"doctor"});
    EXPECT_NE(doctor.out.find(c.said), std::string::npos) << doctor.out;
    EXPECT_EQ(doctor.out.find("vault opens successfully"), std::string::npos) << doctor.out;
    struct stat a {
    }, b{};
    ASSERT_EQ(::stat(vault().c_str(), &a), 0);
    ASSERT_EQ(::stat(prev().c_str(), &b), 0);
    EXPECT_NE(a.st_ino, b.st_ino);
    EXPECT_EQ(slurp(prev()) == before, c.rewritten);
  }
}

// Sixteen adds of one name at once end as if they had run one after another.
TEST_F(VaultDamageE2E, RacingAddsOfOneNameCreateItOnce) {
  ASSERT_EQ(add("ONE", "v1-aaaaaaaa").status, 0);
  ASSERT_EQ(add("TWO", "v2-bbbbbbbb").status, 0);
  constexpr int kWriters = 16;
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    int wantRefused;
    int wantSkipped;
  };
  const std::vector<Case> cases = {
      {"no conflict policy", {}, kWriters - 1, 0},
      {"--on-conflict skip", {"--on-conflict", "skip"}, 0, kWriters - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.flags.empty() ? "SAME" : "SAME_SKIP";
    std::vector<pid_t> pids;
    for (int i = 0; i < kWriters; ++i) {
      const std::filesystem::path value = dir_ / ("value-" + std::to_string(i));
      std::ofstream(value) << "value-of-writer-" << i;
      std::vector<std::string> argv = {"velk",        "secret",       "add",        "--vault-only",
                                       "--json",      "--from-file",  value.string(), name};
      argv.insert(argv.end(), c.flags.begin(), c.flags.end());
      pids.push_back(velk::testing::spawnToFiles(program_, argv, envList(), dir_,
                                                 dir_ / ("out-" + std::to_string(i)),
                                                 dir_ / ("err-" + std::to_string(i))));
    }
    int created = 0, refused = 0, skipped = 0;
    std::string createdValue;
    for (int i = 0; i < kWriters; ++i) {
      VelkRun r = velk::testing::waitForFiles(pids[i], dir_ / ("out-" + std::to_string(i)),
                                              dir_ / ("err-" + std::to_string(i)));
      if (r.status == 0 && r.out.find("\"outcome\":\"created\"") != std::string::npos) {
        ++created;
        createdValue = "value-of-writer-" + std::to_string(i);
      } else if (r.status == 0 && r.out.find("\"outcome\":\"skipped\"") != std::string::npos) {
        ++skipped;
      } else if (r.status != 0 && r.err.find("already exists") != std::string::npos) {
        ++refused;
      } else {
        ADD_FAILURE() << "writer " << i << " status " << r.status << ": " << r.out << r.err;
      }
    }
    EXPECT_EQ(created, 1);
    EXPECT_EQ(refused, c.wantRefused);
    EXPECT_EQ(skipped, c.wantSkipped);
    EXPECT_EQ(valuesAt(vault())[name], createdValue);
  }
}

// Every command that writes the vault, killed before each call that changes a file and then run
// again: the previous copy always decodes and opens, and so does the vault file. One test per
// command, so that each runs (and is timed) on its own.
struct KilledCommand {
  std::string name;
  std::vector<std::string> args;
  std::string input;
};
void PrintTo(const KilledCommand& c, std::ostream* os) { *os << c.name; }

class VaultKilledE2E : public VaultDamageE2E, public ::testing::WithParamInterface<KilledCommand> {};

TEST_P(VaultKilledE2E, KilledAtEveryFileCallThePreviousCopyStillOpens) {
  const KilledCommand& c = GetParam();
  ASSERT_EQ(add("ONE", "v1-aaaaaaaa").status, 0);
  ASSERT_EQ(add("TWO", "v2-bbbbbbbb").status, 0);
  std::ofstream(dir_ / "more.env") << "IMPORTED_A=ia-11111111\nIMPORTED_B=ib-22222222\n";
  const std::filesystem::path templateHome = dir_ / "template-home";
  std::filesystem::copy(home(), templateHome, std::filesystem::copy_options::recursive);
  std::vector<std::string> args = c.args;
  for (std::string& a : args) {
    if (a == "MORE_ENV") a = (dir_ / "more.env").string();
  }

  bool finished = false;
  for (int point = 1; !finished && point < 200; ++point) {
    SCOPED_TRACE(c.name + ", killed before call " + std::to_string(point));
    std::filesystem::remove_all(home());
    std::filesystem::copy(templateHome, home(), std::filesystem::copy_options::recursive);
    env_["VELK_MASTER_PASSWORD"] = kPassword;
    env_["VELK_NEW_MASTER_PASSWORD"] = kNewPassword;
    env_["LD_PRELOAD"] = VELK_KILL_SHIM;
    env_["VELK_KILL_AT"] = std::to_string(point);
    VelkRun killed = velk(args, c.input);
    env_.erase("LD_PRELOAD");
    env_.erase("VELK_KILL_AT");
    finished = killed.status != 128 + SIGKILL;
    ASSERT_TRUE(!finished || killed.status == 0) << killed.err;
    if (!finished) {
      // A rekey that got as far as its rename left the new password in place.
      VelkRun again = velk(args, c.input);
      if (c.name == "vault rekey" && again.status == 3) {
        env_["VELK_MASTER_PASSWORD"] = kNewPassword;
        again = velk(args, c.input);
      }
      EXPECT_TRUE(again.status == 0 || c.name == "secret delete") << again.err;
    }
    ASSERT_TRUE(std::filesystem::exists(prev()));
    // The run that followed the kill left the previous copy a file of its own, with no name
    // left over from the kill.
    struct stat vaultStat {
    }, prevStat{};
    ASSERT_EQ(::stat(vault().c_str(), &vaultStat), 0);
    ASSERT_EQ(::stat(prev().c_str(), &prevStat), 0);
    EXPECT_NE(vaultStat.st_ino, prevStat.st_ino);
    EXPECT_EQ(prevStat.st_nlink, 1u);
    EXPECT_FALSE(std::filesystem::exists(home() / "vault.json.enc.prev.tmp"));
    if (c.name == "secret delete") {
      // Nor does any copy keep the deleted value.
      auto state = ReadVaultState(prev(), kPassword);
      ASSERT_TRUE(state.has_value());
      EXPECT_EQ(state->dump().find(base::Base64Encode(std::string_view("v2-bbbbbbbb"))),
                std::string::npos);
    }
    auto fromPrev = valuesAt(prev());
    EXPECT_EQ(fromPrev.count("<unreadable>"), 0u) << slurp(prev()).size() << " bytes";
    EXPECT_EQ(fromPrev["ONE"].empty(), false);
    auto values = valuesAt(vault());
    EXPECT_EQ(values.count("<unreadable>"), 0u);
    EXPECT_EQ(values.count("TWO"), c.name == "secret delete" ? 0u : 1u);
  }
  EXPECT_TRUE(finished) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    EveryWritingCommand, VaultKilledE2E,
    ::testing::Values(
        KilledCommand{"secret add",
                      {"secret", "add", "--vault-only", "--on-conflict", "replace", "NEW",
                       "--from-stdin"},
                      "new-value-123"},
        KilledCommand{"secret delete", {"secret", "delete", "--yes", "TWO"}, ""},
        KilledCommand{"secret rotate", {"secret", "rotate", "ONE"}, "rotated-value-1"},
        KilledCommand{"vault rekey", {"vault", "rekey"}, ""},
        KilledCommand{"import", {"import", "MORE_ENV"}, ""}),
    [](const ::testing::TestParamInfo<KilledCommand>& info) {
      std::string name;
      for (char ch : info.param.name) name += ch == ' ' ? '_' : ch;
      return name;
    });

}  // namespace vault_damage_e2e
}  // namespace velk::e2e
