// A value typed or pasted at the hidden "Value: " prompt of a real pseudo-terminal: a value
// longer than the terminal's line mode would keep arrives whole, the editing keys still edit,
// and an interrupt puts the terminal back as it was.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.hpp"
#include "pty_support.hpp"

namespace velk::e2e {

// From init_test.cpp: the vault file opened from its format alone.
std::optional<nlohmann::json> ReadVaultState(const std::filesystem::path& path,
                                             const std::string& password);
std::map<std::string, std::string> LiveItemValues(const nlohmann::json& state);

namespace hidden_input_e2e {

using velk::testing::PtyRun;

constexpr char kPassword[] = "hidden input test password";

class HiddenInputE2E : public velk::testing::VelkSandbox {
 protected:
  void SetUp() override {
    VelkSandbox::SetUp();
    env_["VELK_MASTER_PASSWORD"] = kPassword;
    ASSERT_EQ(velk({"init"}).status, 0);
  }

  std::map<std::string, std::string> items() {
    auto state = ReadVaultState(dir_ / "velk-home" / "vault.json.enc", kPassword);
    EXPECT_TRUE(state.has_value());
    return state ? LiveItemValues(*state) : std::map<std::string, std::string>{};
  }

  // `velk secret add --vault-only <name>` on a terminal, `typed` typed at its value prompt.
  PtyRun addTyped(const std::string& name, const std::string& typed) {
    return onTerminal(VELK_BINARY, {"velk", "secret", "add", "--vault-only", name},
                      {{"Value: ", typed}});
  }
  PtyRun onTerminal(const std::string& program, const std::vector<std::string>& argv,
                    const std::vector<velk::testing::Step>& steps) {
    return velk::testing::runOnTerminal(program, argv, envList(), dir_, steps);
  }
};

// A value of distinct pieces, so that a cut or a lost chunk shows.
std::string pastedValue(size_t size) {
  std::string value;
  for (size_t i = 0; value.size() < size; ++i) value += "part" + std::to_string(i) + ".";
  value.resize(size);
  return value;
}

TEST_F(HiddenInputE2E, ALongPastedValueIsStoredWhole) {
  for (size_t size : {size_t{5000}, size_t{10000}}) {
    const std::string name = "LONG_KEY_" + std::to_string(size);
    const std::string value = pastedValue(size);
    PtyRun r = addTyped(name, value + "\r");
    ASSERT_EQ(r.status, 0) << r.screen;
    EXPECT_EQ(r.screen.find("part1."), std::string::npos) << "echoed";
    const std::string stored = items()[name];
    EXPECT_EQ(stored.size(), size);
    EXPECT_TRUE(stored == value) << size;
  }
}

TEST_F(HiddenInputE2E, TheEditingKeysEditTheHiddenValue) {
  const std::string pasted = pastedValue(5000);
  struct Case {
    std::string name;
    std::string typed;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"ERASED", "abx\x7f" "c\r", "abc"},
      {"KILLED", "wrong value\x15right value\r", "right value"},
      {"WORD_ERASED", "keep this\x17that\r", "keep that"},
      {"LONG_ERASED", pasted + "xx\x7f\r", pasted + "x"},
  };
  for (const Case& c : cases) {
    PtyRun r = addTyped(c.name, c.typed);
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.screen;
    const std::string stored = items()[c.name];
    EXPECT_EQ(stored.size(), c.stored.size()) << c.name;
    EXPECT_TRUE(stored == c.stored) << c.name;
  }
}

TEST_F(HiddenInputE2E, AnInterruptPutsTheTerminalBackAsItWas) {
  // The shell survives the interrupt (it traps it; velk does not inherit the trap), then shows
  // the terminal's settings on the output pipe.
  PtyRun r = onTerminal("/bin/sh",
                        {"sh", "-c",
                         "trap : INT; velk secret add --vault-only API_TOKEN; echo status=$?; "
                         "stty -a"},
                        {{"Value: ", pastedValue(5000) + "\x03"}});
  EXPECT_EQ(r.status, 0) << r.screen;
  EXPECT_NE(r.out.find("status=130\n"), std::string::npos) << r.out;
  std::set<std::string> settings;
  std::istringstream words(r.out);
  for (std::string word; words >> word;) settings.insert(word);
  for (const std::string mode : {"icanon", "echo", "isig", "icrnl"}) {
    EXPECT_EQ(settings.count(mode), 1u) << mode << ": " << r.out;
  }
  EXPECT_EQ(items().count("API_TOKEN"), 0u);
}

}  // namespace hidden_input_e2e
}  // namespace velk::e2e
