// Stored values of realistic shapes printed by real programs under `velk run`: curl's verbose
// headers (HTTP Basic and a bearer token), JSON from Python and Node, URL query escaping,
// base64, base32 and hex as the coreutils and xxd print them, git's configuration file and
// credential echo, and a program that writes byte by byte to both streams with CR LF line ends
// and one value right after another. Every value must come back as a marker, on pipes and on a
// terminal, and through `velk redact`.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/crypto.hpp"
#include "base/text.hpp"
#include "e2e_support.hpp"

namespace velk {
namespace redaction_programs_e2e {

using Outcome = testing::VelkRun;

constexpr char kPassword[] = "an e2e real-programs password";
// An API key with "-" and "_".
constexpr char kApi[] = "sk-live_Ab3-9xZ_Qw7-LmN0pR2sT4";
// A password with "/", "+", quotes, a backslash, "&", "%", a space and a non-ASCII letter: 22
// bytes, so its base32 has fill and `echo | base32` shares no whole group with it.
constexpr char kPw[] =
    "Tr0ub/a+d\"or\\x'&7%s \xc3\xa9"
    "9";
// A key file of 119 bytes: its base64 takes two lines at 76 columns, its base32 three.
constexpr char kPem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIILZtX+qUwnBxyMZ5GBV0GUxSRDOgeiRTPgpeYJ0KEbq\n"
    "-----END PRIVATE KEY-----\n";
constexpr char kPemBody[] = "MC4CAQAwBQYDK2VwBCIEIILZtX+qUwnBxyMZ5GBV0GUxSRDOgeiRTPgpeYJ0KEbq";

// RFC 4648 base32 with "=" fill, as `base32 -w 0` prints it.
std::string Base32(std::string_view v) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  for (size_t i = 0; i < v.size(); i += 5) {
    const size_t n = std::min<size_t>(5, v.size() - i);
    uint64_t block = 0;
    for (size_t j = 0; j < 5; ++j) {
      block = (block << 8) | (j < n ? static_cast<unsigned char>(v[i + j]) : 0u);
    }
    const size_t chars = (n * 8 + 4) / 5;
    for (size_t k = 0; k < 8; ++k) out += k < chars ? kAlphabet[(block >> (35 - 5 * k)) & 31] : '=';
  }
  return out;
}

// A fresh home and project with four stored values: API, PW, PEM (read from a key file) and SA
// (a service account's JSON credential holding the key with its line ends escaped).
class RedactionProgramsE2E : public testing::ProjectSandbox {
 protected:
  RedactionProgramsE2E() : ProjectSandbox(kPassword) {}

  void SetUp() override {
    ProjectSandbox::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* tool : {"/usr/bin/python3", "/usr/bin/curl", "/usr/bin/base32", "/usr/bin/xxd",
                             "/usr/bin/script"}) {
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    }
    sa_ = std::string("{\n  \"type\": \"service_account\",\n  \"project_id\": \"demo-proj\",\n") +
          "  \"private_key\": \"" + base::Join(base::Split(kPem, "\n"), "\\n") + "\",\n" +
          "  \"client_email\": \"svc@demo-proj.iam.gserviceaccount.com\"\n}\n";
    for (auto [name, value] : {std::pair<const char*, std::string>{"API", kApi},
                               std::pair<const char*, std::string>{"PW", kPw}}) {
      Outcome add = velk({"secret", "add", name, "--from-stdin", "--expose=always"}, value);
      ASSERT_EQ(add.status, 0) << add.err;
    }
    for (auto [name, value] : {std::pair<const char*, std::string>{"PEM", kPem},
                               std::pair<const char*, std::string>{"SA", sa_}}) {
      const std::filesystem::path path = dir_ / "value.tmp";
      {
        std::ofstream f(path, std::ios::binary);
        f << value;
      }
      Outcome add = velk({"secret", "add", name, "--from-file", path.string(), "--expose=always"});
      ASSERT_EQ(add.status, 0) << add.err;
      std::filesystem::remove(path);
    }
  }

  enum class Via { pipes, terminal };

  // `script` (a child of the shell) runs in the project directory, as the other commands do.
  Outcome runScript(Via via, const std::string& script) {
    const std::filesystem::path file = dir_ / "child.sh";
    {
      std::ofstream f(file);
      f << script;
    }
    const std::string line =
        "velk run --env API=@API --env PW=@PW --env PEM=@PEM --env SA=@SA --grant-project once "
        "-- bash " +
        file.string();
    if (via == Via::pipes) return run("/bin/sh", {"sh", "-c", line});
    return run("/usr/bin/script", {"script", "-qec", line, "/dev/null"});
  }

  // Asserts that neither a value nor a stretch of its base64 (at each offset in a group of
  // three), base32 or hex, which only the value decides, is in `out`, with line breaks taken
  // out.
  void expectNoValue(const std::string& out) const {
    std::string joined;
    for (char c : out) {
      if (c != '\n' && c != '\r') joined += c;
    }
    for (const std::string& v : {std::string(kApi), std::string(kPw), std::string(kPem), sa_}) {
      std::vector<std::string> stretches = {v.substr(0, 16), v.substr(v.size() - 16),
                                            Base32(v).substr(8, 16),
                                            base::HexEncode(v).substr(8, 16)};
      for (size_t pad = 0; pad < 3; ++pad) {
        stretches.push_back(
            std::string(base::Base64Encode(std::string(pad, 'x') + v)).substr(8, 16));
      }
      for (const std::string& s : stretches) {
        EXPECT_EQ(joined.find(s), std::string::npos) << s << "\n" << out;
      }
    }
    EXPECT_EQ(joined.find(kPemBody), std::string::npos) << out;
    EXPECT_EQ(joined.find("Tr0ub"), std::string::npos) << out;
  }

  std::string sa_;
};

constexpr const char* ViaName(int i) { return i == 0 ? "pipes" : "terminal"; }

struct ProgramCase {
  std::string name;
  std::string script;                // run by bash with the four values in its environment
  std::vector<std::string> markers;  // each must be in the output
  bool needsNode = false;
};

std::vector<ProgramCase> ProgramCases() {
  return {
      {"curl's verbose request headers",
       // A local server on a free port; curl prints the headers it sends on standard error.
       "log=$(mktemp); python3 -u -m http.server 0 --bind 127.0.0.1 >\"$log\" 2>&1 & srv=$!\n"
       // Until the server says where it listens, or is gone.
       "port=; while [ -z \"$port\" ] && kill -0 $srv 2>/dev/null; do\n"
       "  sleep 0.05; port=$(sed -n 's/.*port \\([0-9]*\\).*/\\1/p' \"$log\" | head -n 1)\n"
       "done\n"
       "[ -n \"$port\" ] || { echo no server >&2; exit 3; }\n"
       "curl -sv -u \"user:$PW\" \"http://127.0.0.1:$port/\" -o /dev/null\n"
       "curl -sv -u \"user:$API\" \"http://127.0.0.1:$port/\" -o /dev/null\n"
       "curl -sv -H \"Authorization: Bearer $API\" \"http://127.0.0.1:$port/?k=$API\" -o "
       "/dev/null\n"
       "kill $srv; rm -f \"$log\"\n",
       {"Authorization: Basic dXNlcjp[REDACTED_B64]", "Authorization: Bearer [REDACTED]",
        "GET /?k=[REDACTED] HTTP/1.1"}},
      {"Python's JSON and URL escaping",
       "python3 -c 'import json, os, urllib.parse\n"
       "for k in (\"PW\", \"PEM\", \"SA\"):\n"
       "    v = os.environ[k]\n"
       "    print(json.dumps(v)); print(json.dumps({k: v}, ensure_ascii=False))\n"
       "    print(urllib.parse.quote_plus(v)); print(urllib.parse.urlencode({\"p\": v}))'\n",
       {"\"[REDACTED_JSON]\"", "{\"PW\": \"[REDACTED_JSON]\"}", "p=[REDACTED_URL]"}},
      {"Node's JSON",
       "node -e 'for (const k of [\"PW\", \"PEM\", \"SA\"]) {\n"
       "  const v = process.env[k];\n"
       "  console.log(JSON.stringify(v)); console.log(JSON.stringify({k: v}, null, 2));\n"
       "}'\n",
       {"\"[REDACTED_JSON]\"", "\"k\": \"[REDACTED_JSON]\""},
       true},
      {"base64, base32 and hex as the tools print them",
       "printf %s \"$PEM\" | base64; echo \"$PEM\" | base64; printf %s \"$SA\" | base64 -w 64\n"
       "printf %s \"$PEM\" | base32; printf %s \"$SA\" | base32; echo \"$PW\" | base32\n"
       "echo \"$API\" | base32; printf %s \"$PW\" | base32 -w 0; echo\n"
       "printf %s \"$PEM\" | xxd -p; printf %s \"$PW\" | xxd -p -u\n",
       {"[REDACTED_B64]", "[REDACTED_B32]", "[REDACTED_HEX]"}},
      {"git's configuration file and credential echo",
       "cd \"$(mktemp -d)\" && git init -q . && git config user.password \"$PW\" && "
       "git config user.api \"$API\" && git config user.pem \"$PEM\"\n"
       "cat .git/config; git config --get user.pem; git config --get user.password\n"
       "printf 'protocol=https\\nhost=example.invalid\\nusername=u\\npassword=%s\\n\\n' \"$PW\" | "
       "git credential fill\n",
       {"password = [REDACTED_JSON]", "pem = [REDACTED_JSON]", "password=[REDACTED]"}},
      {"byte by byte to both streams, CR LF, one value right after another",
       "python3 -c 'import os\n"
       "api, pw, pem = (os.environb[k] for k in (b\"API\", b\"PW\", b\"PEM\"))\n"
       "text = b\"a=\" + api + pw + b\"\\r\\n\" + pem.replace(b\"\\n\", b\"\\r\\n\") + pw + api\n"
       "for i in range(len(text)):\n"
       "    os.write(1, text[i:i + 1]); os.write(2, text[i:i + 1])'\n",
       {"a=[REDACTED][REDACTED]\r\n"}},
  };
}

TEST_F(RedactionProgramsE2E, ValuesPrintedByRealProgramsComeBackAsMarkers) {
  const bool haveNode = ::access("/usr/bin/node", X_OK) == 0;
  for (const ProgramCase& c : ProgramCases()) {
    if (c.needsNode && !haveNode) continue;
    for (Via via : {Via::pipes, Via::terminal}) {
      // Both streams share the terminal: byte by byte they interleave, which is a shape of its
      // own; on pipes each stream is redacted apart.
      if (via == Via::terminal && c.name.find("byte by byte") != std::string::npos) continue;
      SCOPED_TRACE(c.name + " via " + ViaName(static_cast<int>(via)));
      Outcome o = runScript(via, c.script);
      ASSERT_EQ(o.status, 0) << o.out << o.err;
      expectNoValue(o.out);
      expectNoValue(o.err);
      // On a terminal line ends arrive as CR LF; on pipes curl's headers are on stderr.
      std::string all = o.out + o.err;
      if (via == Via::terminal) all = base::Join(base::Split(all, "\r\n"), "\n");
      for (std::string marker : c.markers) {
        if (via == Via::terminal) marker = base::Join(base::Split(marker, "\r\n"), "\n");
        EXPECT_NE(all.find(marker), std::string::npos) << marker << "\n" << all;
      }
    }
  }
}

// What those programs print, made without velk and passed through `velk redact`: every stored
// value is masked there too.
TEST_F(RedactionProgramsE2E, RedactMasksWhatTheProgramsPrint) {
  std::string raw;
  for (const ProgramCase& c : ProgramCases()) {
    if (c.name.find("curl") != std::string::npos) continue;  // needs the server; covered above
    if (c.needsNode && ::access("/usr/bin/node", X_OK) != 0) continue;
    const std::filesystem::path file = dir_ / "plain.sh";
    {
      std::ofstream f(file);
      f << c.script;
    }
    // Each value from a file of its own, kept whole (command substitution would drop the last
    // line end of PEM and SA).
    std::string prelude;
    for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"API", kApi}, {"PW", kPw}, {"PEM", kPem}, {"SA", sa_}}) {
      std::ofstream f(dir_ / k, std::ios::binary);
      f << v;
      prelude += k + "=\"$(cat " + (dir_ / k).string() + "; echo x)\"; export " + k + "=\"${" + k +
                 "%x}\"\n";
    }
    Outcome o = run("/bin/bash", {"bash", "-c", prelude + "bash " + file.string() + " 2>&1"});
    ASSERT_EQ(o.status, 0) << c.name << "\n" << o.out << o.err;
    raw += o.out;
  }
  ASSERT_NE(raw.find(kPemBody), std::string::npos) << "the programs printed no value";
  Outcome r = velk({"redact"}, raw);
  ASSERT_EQ(r.status, 0) << r.err;
  expectNoValue(r.out);
  for (const char* marker : {"[REDACTED_JSON]", "[REDACTED_B32]", "[REDACTED_B64]",
                             "[REDACTED_HEX]", "[REDACTED_URL]", "[REDACTED]"}) {
    EXPECT_NE(r.out.find(marker), std::string::npos) << marker << "\n" << r.out;
  }
}

}  // namespace redaction_programs_e2e
}  // namespace velk
