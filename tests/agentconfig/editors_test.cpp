/*
 * Checks, byte for byte, the functions that put velk's entry into an agent's JSON or TOML text and
 * take it out again; nothing here touches the disk. The larger tests are tables of an old text and
 * the exact text wanted, run in one loop. The main upsert tables feed each result back in and
 * expect no change, so connecting twice leaves a configuration as the first run wrote it. The
 * Codex tables share codexBlock() as the expected entry and pass upserted text through scanTOML,
 * which must accept it. Refusal tables cover texts that must give an error instead of an edit.
 */
#include "agentconfig/editors.hpp"

#include <gtest/gtest.h>

#include <string>

#include "agentconfig/toml_scan.hpp"
#include "base/json.hpp"

namespace velk::agentconfig {
namespace {

// Holds no character that JSON or TOML has to escape, so the tables can paste it into the expected
// text as it is. Paths that need escaping have tests of their own further down.
constexpr const char* kW = "/h/.velk/bin/velk-agent-x";

// `want` is the whole document after the edit, not just the changed part, so a stray change to
// white space, to the spelling of a number or to the final newline fails the case.
struct editCase {
  const char* name;
  std::string old;
  std::string want;
};

// The new entry takes its indentation from the document. In the second case the step is four
// spaces, so "velk" lands at eight and its "command" at twelve, and the text still ends without a
// newline. Where there is nothing to copy, as in a blank file or "{}", the step is two spaces. A
// document on one line gets the entry with no white space at all.
TEST(JSONEditor_Upsert, KeepsEveryOtherByteAndCopiesTheLayout) {
  // 1.50 and the 20-digit integer are there because parsing the document and printing it again
  // through doubles would change both. The edit has to splice text, not print a parsed tree.
  const std::vector<editCase> cases = {
      {"blank file", "  \n",
       "{\n  \"mcpServers\": {\n    \"velk\": {\n      \"command\": \"" + std::string(kW) +
           "\"\n    }\n  }\n}\n"},
      {"numbers keep their text and the other server stays",
       "{\n    \"n\": [1.50, 12345678901234567890],\n    \"mcpServers\": {\n        "
       "\"other\": {\"command\": \"y\"}\n    }\n}",
       "{\n    \"n\": [1.50, 12345678901234567890],\n    \"mcpServers\": {\n        "
       "\"other\": {\"command\": \"y\"},\n        \"velk\": {\n            \"command\": \"" +
           std::string(kW) + "\"\n        }\n    }\n}"},
      {"no mcpServers yet", "{\n  \"theme\": \"dark\"\n}\n",
       "{\n  \"theme\": \"dark\",\n  \"mcpServers\": {\n    \"velk\": {\n      \"command\": \"" +
           std::string(kW) + "\"\n    }\n  }\n}\n"},
      {"empty object", "{}\n",
       "{\n  \"mcpServers\": {\n    \"velk\": {\n      \"command\": \"" + std::string(kW) +
           "\"\n    }\n  }\n}\n"},
      {"one-line document stays on one line", "{\"a\":1,\"mcpServers\":{}}",
       "{\"a\":1,\"mcpServers\":{\"velk\":{\"command\":\"" + std::string(kW) + "\"}}}"},
      {"an old velk entry is replaced whole",
       "{\n  \"mcpServers\": {\n    \"velk\": {\"command\": \"velk\", \"args\": [\"mcp\"]},\n    "
       "\"z\": {}\n  }\n}\n",
       "{\n  \"mcpServers\": {\n    \"velk\": {\n      \"command\": \"" + std::string(kW) +
           "\"\n    },\n    \"z\": {}\n  }\n}\n"},
  };
  for (const editCase& c : cases) {
    // The failing branch has to stop the test, since the lines below dereference the result.
    auto got = upsertJSONMCPServerConfig(c.old, kW);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
    EXPECT_TRUE(base::Parse(*got)) << c.name;
    // The second pass meets an entry that velk itself wrote, with the layout it chose, and has to
    // arrive at the same bytes.
    auto again = upsertJSONMCPServerConfig(*got, kW);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *got) << c.name << ": a second write changes nothing";
  }
}

TEST(JSONEditor_Upsert, RefusesWhatItCannotEditSafely) {
  // "null" and "[1]" are valid JSON, but their root can hold no member. A comment or a trailing
  // comma fails earlier, in the strict JSON parse. An mcpServers that is an array is refused even
  // when empty, because making room for the entry would mean replacing a value the user set.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"mcpServers\": []}", "existing mcpServers value is not an object"},
      {"null", "existing configuration is not a JSON object"},
      {"[1]", "existing configuration is not a JSON object"},
      {"{\"a\": 1, // note\n}", "invalid character"},
      {"{\"a\": 1,}", "invalid character"},
  };
  for (const auto& [old, want] : cases) {
    auto got = upsertJSONMCPServerConfig(old, kW);
    ASSERT_FALSE(got) << old;
    // Only part of the message is compared, so the editor may put more around it, such as where
    // the bad character stands.
    EXPECT_NE(got.error().message().find(want), std::string::npos)
        << old << ": " << got.error().message();
  }
}

// One comma has to go with each entry, or the rest is no longer valid JSON. A first member takes
// the comma and space after it: {"velk": {}, "b": 2.50} becomes {"b": 2.50}. A last member takes
// the comma before it and the white space between, while the line break before the closing brace
// stays.
TEST(JSONEditor_Remove, TakesOutExactlyTheEntry) {
  // JSON parsers differ on which of two equal keys counts, so with velk, a, velk both copies must
  // go and leave only a. An object emptied this way stays as {}, and blank input comes back as an
  // empty object, not as blank text.
  const std::vector<editCase> cases = {
      {"only member", "{\n  \"mcpServers\": {\n    \"velk\": {\"command\": \"w\"}\n  }\n}\n",
       "{\n  \"mcpServers\": {}\n}\n"},
      {"first of two", "{\"mcpServers\": {\"velk\": {}, \"b\": 2.50}}",
       "{\"mcpServers\": {\"b\": 2.50}}"},
      {"last of two", "{\"mcpServers\": {\"a\": 1,\n  \"velk\": {}\n}}",
       "{\"mcpServers\": {\"a\": 1\n}}"},
      {"duplicates all go", "{\"mcpServers\": {\"velk\": 1, \"a\": 2, \"velk\": 3}}",
       "{\"mcpServers\": {\"a\": 2}}"},
      {"no mcpServers", "{\"x\": 1}\n", "{\"x\": 1}\n"},
      {"blank", "", "{}\n"},
  };
  for (const editCase& c : cases) {
    auto got = removeJSONMCPServerConfig(c.old);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // Removal is as strict as writing: an mcpServers of the wrong type is an error, not "nothing to
  // remove".
  EXPECT_FALSE(removeJSONMCPServerConfig("{\"mcpServers\": \"x\"}"));
}

// The names velk's Codex entry passes through, as it writes them.
constexpr std::string_view kEnvVars =
    "env_vars = [\"VELK_MASTER_PASSWORD\", \"VELK_SOCKET\", \"VELK_AGENT_VELK\", "
    "\"VELK_AGENT_MCP_PREFLIGHT_TIMEOUT\", \"XDG_CONFIG_HOME\"]";

// Ends without a line break, so that a case can add "\n", put further keys after it, or cut the
// closing bracket of env_vars and extend the list.
std::string codexBlock() {
  return std::string("[mcp_servers.velk]\ncommand = \"") + kW + "\"\n" + std::string(kEnvVars);
}

// A function that returns a value can't use ASSERT, so a failure is recorded here and an empty
// string goes back. The caller's comparison then fails as well, and the loop goes on to the next
// case.
std::string upsertCodex(std::string_view old) {
  auto got = upsertCodexMCPServerConfig(old, kW);
  EXPECT_TRUE(got) << got.error().message();
  return got ? *got : "";
}

// An entry written as a table is replaced where it stands, and its env table goes with it. One
// spelled as dotted keys or as an inline value is taken out, and the new table goes to the end
// after a blank line; put in place, its header would capture the root or mcp_servers keys that
// follow.
TEST(CodexEditor, ReplacesTheVelkTablesAndKeepsTheRest) {
  const std::string block = codexBlock();
  const std::vector<editCase> cases = {
      {"empty", "\n\n", block + "\n"},
      {"appended after other content", "model = \"o3\"\n", "model = \"o3\"\n\n" + block + "\n"},
      {"old table with env replaced in place",
       "a = 1\n[mcp_servers.velk]\nargs = [\"x\"]\n[mcp_servers.velk.env]\nK = \"v\"\n[other]\nb = "
       "2\n",
       "a = 1\n" + block + "\n[other]\nb = 2\n"},
      {"header with a comment", "[mcp_servers.velk] # note\ncommand = \"old\"\n[t]\nb = 2\n",
       "[mcp_servers.velk] # note" + block.substr(18) + "\n[t]\nb = 2\n"},
      {"quoted and spaced headers",
       "[ mcp_servers . \"velk\" ]\ncommand = \"old\"\n[mcp_servers.'velk'.env]\nK = 'v'\n",
       block + "\n"},
      {"an escaped key", "[mcp_servers.\"v\\u0065lk\"]\ncommand = \"old\"\n", block + "\n"},
      {"dotted keys under the root",
       "mcp_servers.velk.command = \"old\"\nmcp_servers.velk.args = [\n  \"a\", # c\n]\n"
       "model = \"o3\"\n",
       "model = \"o3\"\n\n" + block + "\n"},
      {"dotted keys under mcp_servers keep the other servers",
       "[mcp_servers]\nvelk.command = \"old\"\nother.command = \"y\"\n",
       "[mcp_servers]\nother.command = \"y\"\n\n" + block + "\n"},
      {"an inline entry under mcp_servers",
       "[mcp_servers]\nvelk = { command = \"old\" }\n[mcp_servers.other]\ncommand = \"y\"\n",
       "[mcp_servers]\n[mcp_servers.other]\ncommand = \"y\"\n\n" + block + "\n"},
      {"brackets and hashes inside strings are not headers",
       "note = \"\"\"\n[mcp_servers.velk]\n\"\"\"\nx = \"[a] # b\"\n",
       "note = \"\"\"\n[mcp_servers.velk]\n\"\"\"\nx = \"[a] # b\"\n\n" + block + "\n"},
      {"a similar name is another server", "[mcp_servers.velk2]\ncommand = \"y\"\n",
       "[mcp_servers.velk2]\ncommand = \"y\"\n\n" + block + "\n"},
  };
  for (const editCase& c : cases) {
    std::string got = upsertCodex(c.old);
    EXPECT_EQ(got, c.want) << c.name;
    // Matters most for the appended cases: a second run has to find the block at the end and must
    // not add another blank line or table.
    EXPECT_EQ(upsertCodex(got), got) << c.name << ": idempotent";
    auto again = scanTOML(got);
    EXPECT_TRUE(again) << c.name << ": " << (again ? "" : again.error().message());
  }
}

// A rewrite replaces what decides what runs and keeps, byte for byte, how the user tuned Codex's
// handling of the server; it names the user's keys it left out.
TEST(CodexEditor, KeepsTheUsersTuningAndNamesWhatItDrops) {
  const std::string block = codexBlock();
  // The header [mcp_servers.velk] is 18 characters long, so this begins with the line break before
  // "command". Cases whose header carries a comment put their own header line in front of it.
  const std::string rest = block.substr(18);  // after the header
  // `dropped` lists key names relative to the velk table, so API_URL in its env table is reported
  // as env.API_URL. The comparison is exact, order included.
  struct tuningCase {
    const char* name;
    std::string old;
    std::string want;
    std::vector<std::string> dropped;
  };
  // Keys are named only when the user loses something. A shorter env_vars made of velk's own names
  // grows without a report, and a user's names are carried over behind velk's. With 'MY_TOKEN',
  // "VELK_SOCKET", "HTTPS_PROXY", "MY_TOKEN" the tail becomes "MY_TOKEN", "HTTPS_PROXY": the velk
  // name is already listed and the repeat is skipped. An env_vars that is a plain string holds no
  // list to carry over, so it is reported.
  const std::vector<tuningCase> cases = {
      {"tuning keys, a tool table and a header comment kept; args and env dropped",
       "model = \"o3\"\n\n[mcp_servers.velk]   # velk, tuned by hand\ncommand = \"/old\"\n"
       "args = [\"--x\"]\nstartup_timeout_sec = 90 # slow KDF\ntool_timeout_sec = 600\n"
       "enabled_tools = [\n  \"velk_run\",\n  \"velk_list\",\n]\n"
       "disabled_tools = ['velk_check']\n"
       "[mcp_servers.velk.env]\nAPI_URL = \"https://x\"\n"
       "[mcp_servers.velk.tools.velk_run]\napproval_mode = \"approve\"\n\n[other]\nb = 2\n",
       "model = \"o3\"\n\n[mcp_servers.velk]   # velk, tuned by hand" + rest +
           "\nstartup_timeout_sec = 90 # slow KDF\ntool_timeout_sec = 600\n"
           "enabled_tools = [\n  \"velk_run\",\n  \"velk_list\",\n]\n"
           "disabled_tools = ['velk_check']\n"
           "[mcp_servers.velk.tools.velk_run]\napproval_mode = \"approve\"\n\n[other]\nb = 2\n",
       {"command", "args", "env.API_URL"}},
      {"velk's own values are not the user's",
       block + "\ntool_timeout_sec = 5\n",
       block + "\ntool_timeout_sec = 5\n",
       {}},
      {"a tool table elsewhere joins the entry",
       "[mcp_servers.velk.tools.velk_list]\nx = 1\n[t]\na = 1\n[mcp_servers.velk]\n"
       "command = \"/old\"\nenabled = false\n",
       block + "\n[mcp_servers.velk.tools.velk_list]\nx = 1\n[t]\na = 1\n",
       {"command", "enabled"}},
      {"tuning spelled outside the table is dropped",
       "mcp_servers.velk.tool_timeout_sec = 9\n",
       block + "\n",
       {"tool_timeout_sec"}},
      {"an older velk's list grows to today's",
       "[mcp_servers.velk]\ncommand = \"/old\"\nenv_vars = [\"VELK_MASTER_PASSWORD\"]\n",
       block + "\n",
       {"command"}},
      {"the user's own names stay listed after velk's, each once",
       "[mcp_servers.velk]\ncommand = \"/old\"\nenv_vars = [\n  'MY_TOKEN', \"VELK_SOCKET\", # "
       "mine\n"
       "  \"HTTPS_PROXY\", \"MY_TOKEN\",\n]\n",
       block.substr(0, block.size() - 1) + ", \"MY_TOKEN\", \"HTTPS_PROXY\"]\n",
       {"command"}},
      {"env_vars that is not a list of names is replaced and named",
       "[mcp_servers.velk]\nenv_vars = \"MY_TOKEN\"\n",
       block + "\n",
       {"env_vars"}},
  };
  for (const tuningCase& c : cases) {
    // Starts with a leftover so that the cases expecting an empty list prove the call clears the
    // vector and doesn't just append to it.
    std::vector<std::string> dropped = {"stale"};
    auto got = upsertCodexMCPServerConfig(c.old, kW, &dropped);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
    EXPECT_EQ(dropped, c.dropped) << c.name;
    // Runs on the rewritten text with the same vector, whose names from the first run must be gone
    // afterwards.
    auto again = upsertCodexMCPServerConfig(*got, kW, &dropped);
    ASSERT_TRUE(again) << c.name;
    EXPECT_EQ(*again, *got) << c.name << ": idempotent";
    EXPECT_TRUE(dropped.empty()) << c.name << ": nothing more to drop";
    EXPECT_TRUE(scanTOML(*got)) << c.name;
  }
}

// CRLF is valid TOML: a file written with it is edited and keeps it; one with mixed line ends
// keeps each line's own.
TEST(CodexEditor, KeepsTheFilesLineEnds) {
  // Expects text with bare "\n" ends; applied to text that is already CRLF it would double the
  // "\r".
  auto crlf = [](std::string s) {
    std::string out;
    for (char c : s) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
  };
  const std::string block = codexBlock();
  // The block has to be written with the file's own line end, or a CRLF file would come out mixed.
  // In the mixed case the existing lines keep their ends and the new ones get "\n". The second
  // case also ends in a blank line, which the rewrite drops.
  const std::vector<editCase> upserts = {
      {"appended", crlf("model = \"o3\"\n"), crlf("model = \"o3\"\n\n" + block + "\n")},
      {"replaced in place",
       crlf("[mcp_servers.velk] # mine\ncommand = \"/old\"\ntool_timeout_sec = 60\n"
            "[mcp_servers.velk.env]\nK = \"v\"\n[t]\nb = 2\n\n"),
       crlf("[mcp_servers.velk] # mine" + block.substr(18) +
            "\ntool_timeout_sec = 60\n[t]\nb = 2\n")},
      {"mixed line ends", "a = 1\r\nb = 2\n", "a = 1\r\nb = 2\n\n" + block + "\n"},
  };
  for (const editCase& c : upserts) {
    std::string got = upsertCodex(c.old);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(upsertCodex(got), got) << c.name << ": idempotent";
    EXPECT_TRUE(scanTOML(got)) << c.name;
  }
  // The blank line before the block belongs to the user's text and stays, which leaves exactly one
  // between "a = 1" and [t].
  auto removed = removeCodexMCPServerConfig(crlf("a = 1\n\n" + block + "\n[t]\nb = 2\n"));
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(*removed, crlf("a = 1\n\n[t]\nb = 2\n"));
}

TEST(CodexEditor, RemovesEverySpellingOfTheEntry) {
  const std::string block = codexBlock();
  // Here a comment on the velk header goes with the table, whereas an upsert keeps it. A file that
  // held nothing but the entry is left with a single line break, yet an empty one stays empty.
  const std::vector<editCase> cases = {
      {"only the table", block + "\n", "\n"},
      {"between other content", "a = 1\n\n" + block + "\n[t]\nb = 2\n", "a = 1\n\n[t]\nb = 2\n"},
      {"empty", "", ""},
      {"dotted under the root", "mcp_servers.velk.command = \"x\"\na = 1\n", "a = 1\n"},
      {"commented header", "[mcp_servers.velk]  # mine\ncommand = \"x\"\n", "\n"},
  };
  for (const editCase& c : cases) {
    auto got = removeCodexMCPServerConfig(c.old);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(CodexEditor, RefusesWhatItCannotEditSafely) {
  // The whole text has to scan, so a second [t] stops the edit though it has nothing to do with
  // velk. The mcp_servers cases are valid TOML but leave no place for the entry: an inline table
  // can't be extended by a later header, and after [[mcp_servers]] the header would add to an
  // array element.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"does not parse", "[mcp_servers.velk\ncommand = \"x\"\n"},
      {"unterminated string", "a = \"x\n"},
      {"table declared twice", "[mcp_servers.velk]\ncommand = \"a\"\n[t]\n[t]\n"},
      {"key defined twice", "a = 1\na = 2\n"},
      {"mcp_servers inline", "mcp_servers = { velk = { command = \"x\" } }\n"},
      {"mcp_servers inline and empty", "mcp_servers = {}\n"},
      {"mcp_servers as array of tables", "[[mcp_servers]]\nname = \"x\"\n"},
      {"text after a header", "[a] b = 1\n"},
  };
  for (const auto& [name, old] : cases) {
    auto up = upsertCodexMCPServerConfig(old, kW);
    ASSERT_FALSE(up) << name;
    EXPECT_NE(up.error().message().find("left unchanged"), std::string::npos) << name;
    // Removal must refuse the same texts, or a disconnect could rewrite a file that connect
    // declined to touch.
    EXPECT_FALSE(removeCodexMCPServerConfig(old)) << name;
  }
}

TEST(CodexEditor, WritesAPathWithQuotesAsAValidBasicString) {
  auto got = upsertCodexMCPServerConfig("", "/h/a\"b\\c<d>");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "[mcp_servers.velk]\ncommand = \"/h/a\\\"b\\\\c\\u003cd\\u003e\"\n" +
                      std::string(kEnvVars) + "\n");
  auto statements = scanTOML(*got);
  ASSERT_TRUE(statements);
  // The first statement is the header, and its path holds the decoded keys one by one.
  EXPECT_EQ((*statements)[0].path, (std::vector<std::string>{"mcp_servers", "velk"}));
}

TEST(TOMLScan, ReadsValidDocumentsAndRefusesInvalidOnes) {
  // Some less obvious forms: five closing quotes are two quotes of content and then the delimiter.
  // [a.b] may appear again after a new [[a]], since it then belongs to the new element. A dotted
  // key such as apple.color closes apple to its own header but not to one for a table below it.
  const std::vector<std::string> valid = {
      "",
      "# only a comment\n",
      "a = 1\r\nb = \"x\"\r\n",
      "t = 1979-05-27 07:32:00Z\nd = 1979-05-27\nf = -1.5e3\nh = 0xff\ni = +inf\nbo = true\n",
      "s = '''\nline '' x\n'''''\nm = \"\"\"a\\\n  b\"\"\"\"\"\n",
      "[[a]]\nx = 1\n[[a]]\nx = 2\n[a.b]\ny = 1\n[[a]]\n[a.b]\n",
      "[fruit]\napple.color = \"red\"\n[fruit.apple.texture]\nsmooth = true\n",
      "arr = [\n  1, # one\n  [2, 3],\n  { k = \"v\" },\n]\n",
      "\"quoted key\" = 1\n'lit' = 2\na . b = 3\n",
  };
  for (const std::string& doc : valid) {
    auto got = scanTOML(doc);
    EXPECT_TRUE(got) << doc << ": " << (got ? "" : got.error().message());
  }
  // The last entry has balanced brackets and is refused for its depth alone, so deep nesting ends
  // in an error instead of deep recursion.
  const std::vector<std::string> invalid = {
      "a =\n",
      "a = 1 b = 2\n",
      "= 1\n",
      "a = [1 2]\n",
      "a = { b = 1, b = 2 }\n",
      "a = \"\\q\"\n",
      "a = '''x\n",
      "a = 1\n[a]\n",
      "[fruit]\napple.color = \"red\"\n[fruit.apple]\n",
      "[t]\nx = 1\n[t.x]\n",
      "a = { b = 1 }\n[a.c]\n",
      "[a]\n[[a]]\n",
      "a = yes\n",
      std::string(200, '[') + "\n",
      "a = " + std::string(200, '[') + std::string(200, ']') + "\n",
  };
  for (const std::string& doc : invalid) {
    EXPECT_FALSE(scanTOML(doc)) << doc;
  }
  auto err = scanTOML("a = 1\n\nb = 2\nb = 3\n");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "invalid TOML at line 4: key b is defined twice");
}

// The last argument chooses between writing (false) and removing (true). A removal gets an empty
// wrapper path, as it finds the entry by its key.
TEST(OpenCodeEditor, WritesRemovesAndRefuses) {
  auto fresh = updateOpenCodeMCPConfig("", kW, false);
  ASSERT_TRUE(fresh);
  auto doc = base::Parse(*fresh);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["mcp"]["velk"]["type"], "local");
  EXPECT_EQ((*doc)["mcp"]["velk"]["command"][0], kW);
  EXPECT_EQ((*doc)["mcp"]["velk"]["enabled"], true);

  // Writing and then removing has to give back the starting bytes, including the one-line layout
  // and the other server's entry.
  const std::string withOther = "{\"$schema\": \"s\", \"mcp\": {\"o\": {\"enabled\": false}}}";
  auto written = updateOpenCodeMCPConfig(withOther, kW, false);
  ASSERT_TRUE(written);
  auto removed = updateOpenCodeMCPConfig(*written, "", true);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, withOther);
  auto untouched = updateOpenCodeMCPConfig("{\"a\": 1}", "", true);
  ASSERT_TRUE(untouched);
  EXPECT_EQ(*untouched, "{\"a\": 1}");

  // "[]" and "null" both lack a usable root object but take different paths to their errors, so
  // each has its own message here. An mcp object with "servers" in it is refused because velk's
  // entry would go beside that key.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"{\n  // comment\n  \"a\": 1\n}", "automatic setup requires a JSON object without comments"},
      {"[]", "automatic setup requires a JSON object without comments"},
      {"null", "OpenCode configuration must be an object"},
      {"{\"mcp\": 3}", "existing mcp value is not an object"},
      {"{\"mcp\": {\"servers\": {}}}", "mcp.servers configuration is not the OpenCode 1.x format"},
  };
  for (const auto& [old, want] : refusals) {
    auto got = updateOpenCodeMCPConfig(old, kW, false);
    ASSERT_FALSE(got) << old;
    EXPECT_NE(got.error().message().find(want), std::string::npos) << got.error().message();
  }
}

// Entries in "packages" may be strings or objects. Only strings equal to the directory count as
// velk's, so {"src": "y"} stays while both copies of the path go.
TEST(PiSettingsEditor, AddsThePackageOnceAndRemovesEveryCopy) {
  const std::string dir = "/h/.velk/pi-package";
  auto added = upsertPiSettingsPackageConfig("{\n  \"packages\": [\n    \"npm:x\"\n  ]\n}\n", dir);
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, "{\n  \"packages\": [\n    \"npm:x\",\n    \"/h/.velk/pi-package\"\n  ]\n}\n");
  auto again = upsertPiSettingsPackageConfig(*added, dir);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *added);

  auto removed = removePiSettingsPackageConfig(
      "{\"packages\": [\"/h/.velk/pi-package\", {\"src\": \"y\"}, \"a\", \"/h/.velk/pi-package\"]}",
      dir);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, "{\"packages\": [{\"src\": \"y\"}, \"a\"]}");

  auto refused = upsertPiSettingsPackageConfig("{\"packages\": {}}", dir);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "existing packages value is not an array");
  EXPECT_FALSE(upsertPiSettingsPackageConfig("null", dir));
}

// The command is placed in JavaScript source, where a raw quote would end the string early, so it
// has to go in as an escaped JSON string. A placeholder name left in the text would mean that a
// substitution did not happen.
TEST(PiPackage, ExtensionEmbedsTheWrapperAsAJSONString) {
  std::string ext = setupPiExtensionContent("/h/we\"ird</x>", "pi");
  EXPECT_NE(ext.find("\"/h/we\\\"ird\\u003c/x\\u003e\""), std::string::npos);
  EXPECT_EQ(ext.find("__VELK_MCP_COMMAND__"), std::string::npos);
  EXPECT_EQ(ext.find("__VELK_AGENT_ID__"), std::string::npos);
  // Pins the length of the package text, so an edit to that text has to change this number too.
  EXPECT_EQ(piPackageJSON().size(), 146u);
}

}  // namespace
}  // namespace velk::agentconfig
