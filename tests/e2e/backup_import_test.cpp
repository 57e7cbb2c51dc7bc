// export-backup, restore-backup and import run as a user would: a real vault under the real key
// derivation, secrets only through standard input and the environment.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "e2e_support.hpp"

namespace velk::testing {
namespace backup_import_e2e {

// Runs the backup and import commands inside a sandbox directory and checks exit status, both
// output streams and the files left behind. SetUp only prepares the environment; a test that needs
// a vault calls initVault itself, because the refusal tests check that no velk-home appears.
// writeFile supplies input files, and TMPDIR points into the sandbox so that a leftover temporary
// copy can be seen. env_ carries over from one velk call to the next, so the order in which
// passwords and passphrases are set and erased matters.
class BackupImportE2E : public VelkSandbox {
 protected:
  void SetUp() override {
    VelkSandbox::SetUp();
    env_["VELK_MASTER_PASSWORD"] = "first-master";
    env_["TMPDIR"] = (dir_ / "tmp").string();
    std::filesystem::create_directories(dir_ / "tmp");
  }
  void initVault() {
    VelkRun init = velk({"init"});
    ASSERT_EQ(init.status, 0) << init.err;
  }
  void writeFile(const std::string& name, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next command runs. An existing file of that name is replaced.
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
};

TEST_F(BackupImportE2E, ExportThenRestoreIntoFreshHome) {
  initVault();
  writeFile("app.env", "API_KEY=live-value-123\n");
  ASSERT_EQ(velk({"import", (dir_ / "app.env").string()}).status, 0);

  // The passphrase is sent with CR LF here and given without it at the restore below, which
  // succeeds only if the line end is not taken as part of the passphrase.
  VelkRun exported = velk(
      {"export-backup", "--output", "~/vault.velk-backup", "--recovery-passphrase-stdin", "--json"},
      "correct horse\r\n");
  ASSERT_EQ(exported.status, 0) << exported.err;
  // The report is expected to give the expanded path, with ~ replaced by the home directory inside
  // the sandbox.
  std::filesystem::path backup = dir_ / "home" / "vault.velk-backup";
  EXPECT_NE(exported.out.find("\"output_path\":\"" + backup.string() + "\""), std::string::npos)
      << exported.out;
  EXPECT_NE(exported.out.find("\"checkpoint\":{\"sequence\":"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(backup.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode; what remains must be read and write for the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(slurp(backup).find("live-value-123"), std::string::npos) << "backup holds plaintext";

  // A different home and a different master password stand for another machine: from here on
  // nothing may depend on the first vault or on "first-master".
  env_["VELK_HOME"] = (dir_ / "restored-home").string();
  env_["VELK_MASTER_PASSWORD"] = "second-master";
  env_["VELK_BACKUP_PASSPHRASE"] = "wrong horse";
  // The next restore goes into the same home, so this failed attempt must also leave nothing there
  // that would block it.
  VelkRun wrong = velk({"restore-backup", "--input", backup.string()});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.out, "");
  EXPECT_NE(wrong.err.find("decrypt backup payload: "), std::string::npos) << wrong.err;

  env_["VELK_BACKUP_PASSPHRASE"] = "correct horse";
  VelkRun restored = velk({"restore-backup", "--input", backup.string()});
  ASSERT_EQ(restored.status, 0) << restored.err;
  EXPECT_NE(restored.out.find("Backup restored"), std::string::npos) << restored.out;
  // The input was given as an absolute path, yet the human output shortens the home directory back
  // to ~.
  EXPECT_NE(restored.out.find("~/vault.velk-backup"), std::string::npos) << restored.out;

  // With the passphrase gone, the listing has only "second-master" to open the vault with, so it
  // shows that the restored vault took the new master password.
  env_.erase("VELK_BACKUP_PASSPHRASE");
  VelkRun list = velk({"secret", "list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("API_KEY"), std::string::npos) << list.out;
}

// No vault is made here, so the checks after the loop can tell that none of the refused commands
// created a home or a backup file.
TEST_F(BackupImportE2E, BackupRefusalsTouchNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    bool passphraseEnv;
    std::string wantErr;
  };
  // The second source in "two sources" comes from passphraseEnv. In "only line ends" the input
  // consists of line ends alone, so nothing is left once they are stripped, and that counts as an
  // empty passphrase.
  std::vector<Case> cases = {
      {"argv passphrase",
       {"export-backup", "--output", "b.velk-backup", "--recovery-passphrase", "p"},
       "",
       false,
       "passphrase via argv is not allowed; use --recovery-passphrase-stdin, "
       "--recovery-passphrase-fd N, or VELK_BACKUP_PASSPHRASE"},
      {"argv master password",
       {"restore-backup", "--input", "b.velk-backup", "--master-password", "m"},
       "",
       false,
       "master-password via argv is not allowed; use --recovery-passphrase-stdin, "
       "--recovery-passphrase-fd N, or VELK_MASTER_PASSWORD"},
      {"two sources",
       {"export-backup", "--output", "b.velk-backup", "--recovery-passphrase-stdin"},
       "pp\n",
       true,
       "specify exactly one passphrase source (--recovery-passphrase-stdin, "
       "--recovery-passphrase-fd, or VELK_BACKUP_PASSPHRASE)"},
      {"only line ends",
       {"export-backup", "--output", "b.velk-backup", "--recovery-passphrase-stdin"},
       "\r\n\n",
       false,
       "passphrase must not be empty"},
  };
  for (const Case& c : cases) {
    if (c.passphraseEnv) {
      env_["VELK_BACKUP_PASSPHRASE"] = "from-env";
    } else {
      // env_ outlives the round. Without this erase, "only line ends" would inherit the variable
      // from "two sources" and be refused for having two sources instead.
      env_.erase("VELK_BACKUP_PASSPHRASE");
    }
    VelkRun r = velk(c.args, c.input);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_NE(r.err.find(c.wantErr), std::string::npos) << c.name << ": " << r.err;
    // An error may name the variable but must not show its value.
    EXPECT_EQ(r.err.find("from-env"), std::string::npos) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "b.velk-backup"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "velk-home"));
}

// An output path that names a FIFO or a socket is refused before anything is written: the node
// stays what it was (a rename would have left a file holding the backup in its place).
TEST_F(BackupImportE2E, ExportRefusesAnOutputThatIsNotARegularFile) {
  initVault();
  env_["VELK_BACKUP_PASSPHRASE"] = "correct horse";
  const std::filesystem::path fifo = dir_ / "out.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Nothing reads from the FIFO, and a plain blocking open for writing would wait for a reader, so
  // the command has to look at the node's type before opening it.
  VelkRun r = velk({"export-backup", "--output", fifo.string()});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("write backup file: refusing to overwrite named pipe " + fifo.string()),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(std::filesystem::status(fifo).type(), std::filesystem::file_type::fifo);
  // A temporary file for this output would sit beside it under a name starting with
  // .out.fifo.tmp-, so the whole directory is searched for one.
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().filename().string().find(".out.fifo.tmp-"), std::string::npos) << e.path();
  }
}

TEST_F(BackupImportE2E, ImportDotenvAndJSONWithAndWithoutBinding) {
  initVault();
  std::filesystem::path project = dir_ / "project";
  std::filesystem::create_directories(project);
  // run takes the complete argument list with the program name first, while calls to velk leave
  // that name out.
  ASSERT_EQ(run("/usr/bin/git", {"git", "init", "-q", project.string()}).status, 0);

  // Four lines give two items: the export prefix is accepted, the comment and the blank line are
  // skipped. The upper-case extension still selects the dotenv format.
  writeFile("secrets.ENV", "export FOO=1\n# comment\n\nBAR=\"two\"\n");
  VelkRun plain = velk({"import", "--json", (dir_ / "secrets.ENV").string()});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_NE(plain.out.find("\"applied\":true,\"imported\":[{\"name\":\"FOO\",\"kind\":\"kv\"},"
                           "{\"name\":\"BAR\",\"kind\":\"kv\"}]"),
            std::string::npos)
      << plain.out;

  // FOO is already in the vault, but it was imported without --bind and so has no alias yet.
  // Aliases follow the order of the file: FOO gets secret_01 and NEW_KEY gets secret_02.
  writeFile("bound.env", "FOO=3\nNEW_KEY=4\n");
  VelkRun bound = velk({"import", "--json", "--bind", "--project-root", project.string(),
                        (dir_ / "bound.env").string()});
  ASSERT_EQ(bound.status, 0) << bound.err;
  EXPECT_NE(
      bound.out.find("\"imported\":[{\"name\":\"FOO\",\"kind\":\"kv\",\"alias\":\"secret_01\"},"
                     "{\"name\":\"NEW_KEY\",\"kind\":\"kv\",\"alias\":\"secret_02\"}]"),
      std::string::npos)
      << bound.out;

  // A later preview plans the aliases the binding already holds, then the next free ones.
  writeFile("more.env", "NEW_KEY=5\nOTHER=6\n");
  VelkRun preview = velk({"import", "--json", "--preview", "--bind", "--project-root",
                          project.string(), (dir_ / "more.env").string()});
  ASSERT_EQ(preview.status, 0) << preview.err;
  EXPECT_NE(preview.out.find("{\"name\":\"NEW_KEY\",\"kind\":\"kv\",\"alias\":\"secret_02\"},"
                             "{\"name\":\"OTHER\",\"kind\":\"kv\",\"alias\":\"secret_03\"}"),
            std::string::npos)
      << preview.out;
  EXPECT_NE(preview.out.find("\"applied\":false}"), std::string::npos) << preview.out;
  // The "imported" key belongs to applied runs; a preview must not carry it, so a reader cannot
  // mistake a plan for a result.
  EXPECT_EQ(preview.out.find("\"imported\""), std::string::npos);

  // A JSON file becomes one item of kind file, named after the file without its extension;
  // client_id does not become an item. File aliases are numbered apart from the secret ones, so
  // this is file_01 although secret_02 is taken.
  writeFile("service.json", "{\"client_id\":\"abc\"}");
  VelkRun json = velk({"import", "--json", "--bind", "--project-root", project.string(),
                       (dir_ / "service.json").string()});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_NE(json.out.find("\"imported\":[{\"name\":\"service\",\"kind\":\"file\",\"alias\":"
                          "\"file_01\"}]"),
            std::string::npos)
      << json.out;

  // Standard input has no file name to take a format or an item name from: --format picks the
  // format, and the item is called stdin.
  VelkRun piped = velk({"import", "--json", "--format", "json", "-"}, "{\"token\":\"t\"}");
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_NE(piped.out.find("\"imported\":[{\"name\":\"stdin\",\"kind\":\"file\"}]"),
            std::string::npos)
      << piped.out;
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "tmp")) << "temporary copy of stdin left behind";
}

TEST_F(BackupImportE2E, ImportErrorsWriteNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    int wantStatus;
    std::string wantErr;
  };
  writeFile("creds.txt", "X=1\n");
  std::string usage =
      "usage: velk import [--project-root <path>] [--bind] [--name <name>] [--preview] "
      "[--format auto|env|json] <path|->";
  std::vector<Case> cases = {
      {"no path", {"import"}, "", 2, usage},
      {"two paths", {"import", "a.env", "b.env"}, "", 2, usage},
      {"unknown extension",
       {"import", (dir_ / "creds.txt").string()},
       "",
       1,
       "unsupported import format for " + (dir_ / "creds.txt").string()},
      {"unknown format",
       {"import", "--format", "yaml", "-"},
       "X=1\n",
       1,
       "unsupported import format \"yaml\""},
      {"line without =",
       {"import", "-"},
       "NOVALUE\n",
       1,
       "invalid env line 1: expected NAME=VALUE"},
  };
  for (const Case& c : cases) {
    VelkRun r = velk(c.args, c.input);
    EXPECT_EQ(r.status, c.wantStatus) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_NE(r.err.find(c.wantErr), std::string::npos) << c.name << ": " << r.err;
  }
  // Without a vault a bound preview of standard input plans aliases from the first one on.
  VelkRun preview = velk(
      {"import", "--json", "--preview", "--bind", "--project-root", dir_.string(), "-"}, "A=1\n");
  EXPECT_EQ(preview.status, 0) << preview.err;
  EXPECT_NE(preview.out.find("\"planned_changes\":[{\"name\":\"A\",\"kind\":\"kv\",\"alias\":"
                             "\"secret_01\"}]"),
            std::string::npos)
      << preview.out;
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "tmp"));
  // This covers the failed imports and the successful preview alike: neither may create a home.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "velk-home"));
}

// A dotenv key made of terminal controls cannot repaint the preview: it is shown escaped,
// ordinary keys as they are, and the import itself refuses it.
TEST_F(BackupImportE2E, PreviewShowsControlsInKeysEscaped) {
  // A \x escape in C++ takes in every hex digit that follows. Here the [ ends it both times, so
  // each \x1b is a single ESC byte; a letter from a to f in that place would be swallowed.
  writeFile("esc.env", "\x1b[31mRED\x1b[0m=1\nPLAIN=2\n");
  const std::string path = (dir_ / "esc.env").string();
  VelkRun preview = velk({"import", "--preview", path});
  ASSERT_EQ(preview.status, 0) << preview.err;
  EXPECT_EQ(preview.out.find('\x1b'), std::string::npos) << preview.out;
  // The padding counts the escaped form: the quoted name is 20 characters plus 4 spaces, PLAIN is
  // 5 plus 19, so kv starts in the same column in both rows.
  EXPECT_NE(preview.out.find("  - \"\\x1b[31mRED\\x1b[0m\"    kv\n"), std::string::npos)
      << preview.out;
  EXPECT_NE(preview.out.find("  - PLAIN                   kv\n"), std::string::npos)
      << preview.out;
  EXPECT_NE(preview.out.find("  Source           " + path + "\n"), std::string::npos)
      << preview.out;

  // The vault is made only now, since the preview needs none. With it in place, the import can get
  // as far as refusing the name.
  initVault();
  VelkRun imported = velk({"import", path});
  EXPECT_NE(imported.status, 0);
  EXPECT_NE(imported.err.find("item name must not contain control characters"),
            std::string::npos)
      << imported.err;
}

}  // namespace backup_import_e2e
}  // namespace velk::testing
