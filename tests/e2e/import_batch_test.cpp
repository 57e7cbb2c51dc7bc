// `velk import` as one change of the vault, run as a user would with the real key derivation: a
// large dotenv file lands whole with one audit event per entry, a file with one bad entry
// (with or without --bind, from a file or standard input) changes nothing and names the entry,
// and a pasted secret never lands in a temporary file. A bound import into a project whose
// manifest already declares aliases gives the aliases its preview showed and keeps the project
// usable. What an import writes is what its preview showed: the format --format names, the
// aliases of the project it binds to (the working directory's without --project-root), and the
// bytes of a FIFO that can be read only once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "e2e_support.hpp"

namespace velk::testing {
namespace import_batch_e2e {

class ImportBatchE2E : public ProjectSandbox {
 protected:
  ImportBatchE2E() : ProjectSandbox("import-batch-master") {}

  void SetUp() override {
    ProjectSandbox::SetUp();
    env_["TMPDIR"] = (dir_ / "tmp").string();
    std::filesystem::create_directories(dir_ / "tmp");
  }
  std::filesystem::path vaultPath() const { return dir_ / "velk-home" / "vault.json.enc"; }
  std::filesystem::path auditPath() const { return dir_ / "velk-home" / "audit.jsonl"; }
  // Lines "KEY_<i>=value-<i>" for i in [0, n).
  static std::string entries(int n) {
    std::string text;
    for (int i = 0; i < n; ++i) {
      text += "KEY_" + std::to_string(i) + "=value-" + std::to_string(i) + "\n";
    }
    return text;
  }
  static size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos;
         pos = text.find(needle, pos + 1)) {
      ++n;
    }
    return n;
  }
};

TEST_F(ImportBatchE2E, OneBadEntryChangesNothing) {
  std::ofstream(dir_ / "seed.env") << "SEED=1\n";
  ASSERT_EQ(velk({"import", (dir_ / "seed.env").string()}).status, 0);
  const std::string vaultBefore = slurp(vaultPath());
  const std::string auditBefore = slurp(auditPath());

  // 999 good entries, then a line with no key.
  const std::string bad = entries(999) + "  =orphan-value\n";
  std::ofstream(dir_ / "bad.env") << bad;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;
  };
  const std::string file = (dir_ / "bad.env").string();
  const std::string root = project_.string();
  const std::vector<Case> cases = {
      {"file", {"import", file}, ""},
      {"file with --bind", {"import", "--bind", "--project-root", root, file}, ""},
      {"standard input with --bind", {"import", "--bind", "--project-root", root, "-"}, bad},
  };
  for (const Case& c : cases) {
    VelkRun r = velk(c.args, c.input);
    EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_NE(r.err.find("entry \"\" on line 1000: item name is required"), std::string::npos)
        << c.name << ": " << r.err;
    EXPECT_EQ(r.err.find("orphan-value"), std::string::npos) << c.name;
    EXPECT_EQ(slurp(vaultPath()), vaultBefore) << c.name;
    EXPECT_EQ(slurp(auditPath()), auditBefore) << c.name;
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "tmp"));
}

TEST_F(ImportBatchE2E, ThousandEntriesLandWithTheirEvents) {
  std::ofstream(dir_ / "big.env") << entries(1000);
  VelkRun r = velk({"import", "--json", "--bind", "--project-root", project_.string(),
                    (dir_ / "big.env").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const size_t imported = r.out.find("\"imported\":");
  ASSERT_NE(imported, std::string::npos) << r.out;
  EXPECT_EQ(count(r.out.substr(imported), "\"kind\":\"kv\",\"alias\":\"secret_"), 1000u);
  EXPECT_NE(r.out.find("{\"name\":\"KEY_999\",\"kind\":\"kv\",\"alias\":\"secret_1000\"}"),
            std::string::npos);

  const std::string audit = slurp(auditPath());
  EXPECT_EQ(count(audit, "\"type\":\"item.upsert\""), 1000u);
  EXPECT_EQ(count(audit, "\"type\":\"binding.alias_bind\""), 1000u);
  EXPECT_EQ(count(audit, "\"type\":\"import\""), 1u);
  // Every upsert comes before the first bind, and the command's event comes last.
  EXPECT_LT(audit.rfind("\"type\":\"item.upsert\""), audit.find("\"type\":\"binding.alias_bind\""));
  EXPECT_GT(audit.rfind("\"type\":\"import\""), audit.rfind("\"type\":\"binding.alias_bind\""));
  EXPECT_EQ(velk({"audit", "verify"}).status, 0);
}

// A paste is read into memory and imported from there: no "velk-import-*" copy is left in the
// temporary directory or the home, whether the import succeeds or fails after reading it.
TEST_F(ImportBatchE2E, StandardInputNeverTouchesDisk) {
  VelkRun ok = velk({"import", "--json", "-"}, "export PASTED=\"p-1\"\n");
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_NE(ok.out.find("\"imported\":[{\"name\":\"PASTED\",\"kind\":\"kv\"}]"), std::string::npos)
      << ok.out;

  env_["VELK_MASTER_PASSWORD"] = "wrong password";
  VelkRun refused = velk({"import", "--format", "json", "--name", "tok", "-"}, "{\"t\":\"p-2\"}");
  EXPECT_NE(refused.status, 0) << refused.err;

  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "tmp"));
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_ / "velk-home")) {
    EXPECT_EQ(entry.path().filename().string().find("velk-import-"), std::string::npos)
        << entry.path();
  }
}

// A dotenv line without "=" is often a piece of a value: here the body of a private key whose
// quoted value spans lines. Every reader of a dotenv file (preview, import from a file or from
// standard input, diff) refuses it by its line number and never prints it, in either output
// form, and nothing is imported.
TEST_F(ImportBatchE2E, ALineWithoutEqualsSignIsNamedNeverShown) {
  const std::string keyBody = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7";
  const std::string text =
      "NAME=ok\nPRIVATE_KEY=\"-----BEGIN PRIVATE KEY-----\n" + keyBody + "\n-----END\"\n";
  std::ofstream(dir_ / "key.env") << text;
  const std::string file = (dir_ / "key.env").string();
  const std::string vaultBefore = slurp(vaultPath());
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;
  };
  const std::vector<Case> cases = {
      {"preview", {"import", "--preview", file}, ""},
      {"import of a file", {"import", file}, ""},
      {"import of standard input", {"import", "-"}, text},
      {"diff", {"secret", "diff", file}, ""},
  };
  for (const Case& c : cases) {
    for (const bool json : {false, true}) {
      std::vector<std::string> args = c.args;
      if (json) args.insert(args.begin(), "--json");
      VelkRun r = velk(args, c.input);
      const std::string trace = c.name + (json ? " --json" : "") + ": " + r.err;
      EXPECT_EQ(r.status, 1) << trace;
      EXPECT_NE(r.err.find("invalid env line 3: expected NAME=VALUE"), std::string::npos) << trace;
      EXPECT_EQ(r.err.find(keyBody), std::string::npos) << trace;
      EXPECT_EQ(r.out.find(keyBody), std::string::npos) << trace;
    }
  }
  EXPECT_EQ(slurp(vaultPath()), vaultBefore);
}

// A file saved with a UTF-8 byte order mark: the mark is not part of the first key, so the
// preview, the import and the diff all see FIRST, the name the user typed and will ask for.
TEST_F(ImportBatchE2E, ByteOrderMarkIsNotPartOfTheFirstKey) {
  std::ofstream(dir_ / "bom.env") << "\xEF\xBB\xBF"
                                  << "FIRST=1\r\nexport SECOND=2\r\n";
  const std::string file = (dir_ / "bom.env").string();
  VelkRun preview = velk({"import", "--preview", "--json", file});
  ASSERT_EQ(preview.status, 0) << preview.err;
  EXPECT_NE(preview.out.find(R"("planned_changes":[{"name":"FIRST","kind":"kv"},)"),
            std::string::npos)
      << preview.out;

  VelkRun imported = velk({"import", "--json", file});
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_NE(imported.out.find(R"("imported":[{"name":"FIRST","kind":"kv"},)"), std::string::npos)
      << imported.out;
  VelkRun reveal = velk({"secret", "reveal", "FIRST"});
  EXPECT_EQ(reveal.status, 0) << reveal.err;
  EXPECT_EQ(reveal.out, "1");

  VelkRun diff = velk({"secret", "diff", "--json", file});
  ASSERT_EQ(diff.status, 0) << diff.err;
  EXPECT_NE(diff.out.find(R"("same":["FIRST","SECOND"])"), std::string::npos) << diff.out;
  EXPECT_NE(diff.out.find(R"("extra":[])"), std::string::npos) << diff.out;
}

// The project's manifest declares secret_01 for another item, present in the vault or not. The
// bound import plans and applies the same alias for the new item, one the manifest leaves free,
// so the project still resolves its references afterwards (a project whose manifest names an
// item the vault lacks resolves none until it is created).
TEST_F(ImportBatchE2E, BindPlansAndAppliesAnAliasTheManifestLeavesFree) {
  std::ofstream(dir_ / "manifest-item.env") << "MANIFEST_ITEM=m\n";
  ASSERT_EQ(velk({"import", (dir_ / "manifest-item.env").string()}).status, 0);
  struct Case {
    std::string name;
    std::string manifestItem;
    std::string item;
    bool runs;
  };
  const std::vector<Case> cases = {
      {"manifest item in the vault", "MANIFEST_ITEM", "M5", true},
      {"manifest item not in the vault", "ABSENT_ITEM", "M6", false},
  };
  for (const Case& c : cases) {
    const std::filesystem::path project = dir_ / ("project-" + c.item);
    std::filesystem::create_directories(project);
    ASSERT_EQ(run("/usr/bin/git", {"git", "init", "-q", project.string()}).status, 0);
    std::ofstream(project / ".velk.manifest.json")
        << R"({"version":"v1","project":{},"references":[{"alias":"secret_01","item":")"
        << c.manifestItem << "\"}]}\n";
    const std::string env = (dir_ / (c.item + ".env")).string();
    std::ofstream(env) << c.item << "=value-" << c.item << "\n";

    const std::vector<std::string> args = {"import", "--json", "--bind", "--project-root",
                                           project.string()};
    std::vector<std::string> previewArgs = args;
    previewArgs.insert(previewArgs.end(), {"--preview", env});
    VelkRun preview = velk(previewArgs);
    ASSERT_EQ(preview.status, 0) << c.name << ": " << preview.err;
    const auto planned = nlohmann::json::parse(preview.out)["preview"]["planned_changes"];
    ASSERT_EQ(planned.size(), 1u) << c.name << ": " << preview.out;

    std::vector<std::string> importArgs = args;
    importArgs.push_back(env);
    VelkRun imported = velk(importArgs);
    ASSERT_EQ(imported.status, 0) << c.name << ": " << imported.err;
    const auto rows = nlohmann::json::parse(imported.out)["imported"];
    ASSERT_EQ(rows.size(), 1u) << c.name << ": " << imported.out;
    EXPECT_EQ(rows[0]["alias"], planned[0]["alias"]) << c.name;
    EXPECT_EQ(rows[0]["alias"], "secret_02") << c.name;

    if (!c.runs) continue;
    cwd_ = project;
    VelkRun ran = velk({"run", "--env", "K=@" + c.item, "--grant-project", "once", "--", "true"});
    EXPECT_EQ(ran.status, 0) << c.name << ": " << ran.err;
  }
}

// The preview (--preview --json) and the import (--json) of the same command line: the planned
// changes and the imported rows, which must be the same list.
struct PreviewAndImport {
  nlohmann::json planned;
  nlohmann::json imported;
};

class ImportAgreesE2E : public ImportBatchE2E {
 protected:
  // Runs the command line with --preview, then without it.
  PreviewAndImport previewThenImport(const std::vector<std::string>& flags,
                                     const std::string& source, const std::string& input = "") {
    PreviewAndImport got;
    std::vector<std::string> args = {"import", "--json"};
    args.insert(args.end(), flags.begin(), flags.end());
    std::vector<std::string> previewArgs = args;
    previewArgs.insert(previewArgs.end(), {"--preview", source});
    VelkRun preview = velk(previewArgs, input);
    EXPECT_EQ(preview.status, 0) << preview.err;
    if (preview.status == 0) {
      got.planned = nlohmann::json::parse(preview.out)["preview"]["planned_changes"];
    }
    args.push_back(source);
    VelkRun imported = velk(args, input);
    EXPECT_EQ(imported.status, 0) << imported.err;
    if (imported.status == 0) got.imported = nlohmann::json::parse(imported.out)["imported"];
    return got;
  }
};

// --format names the format of the import as of its preview, whatever the file's extension.
TEST_F(ImportAgreesE2E, FormatWordDecidesTheImportAsItsPreview) {
  struct Case {
    std::string file;
    std::string format;
    std::string text;
    nlohmann::json want;
  };
  const std::vector<Case> cases = {
      {"token.env", "json", "{\"t\":\"x\"}", R"([{"name":"token","kind":"file"}])"_json},
      {"vars.json", "env", "J1=1\nJ2=2\n",
       R"([{"name":"J1","kind":"kv"},{"name":"J2","kind":"kv"}])"_json},
      {"pasted", "env", "J3=3\n", R"([{"name":"J3","kind":"kv"}])"_json},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " as " + c.format);
    std::ofstream(dir_ / c.file, std::ios::binary) << c.text;
    PreviewAndImport got = previewThenImport({"--format", c.format}, (dir_ / c.file).string());
    EXPECT_EQ(got.planned, c.want);
    EXPECT_EQ(got.imported, c.want);
  }
}

// Without --project-root a bound import exposes its items to the project of the working
// directory (the repository's top level from a subdirectory), so its preview plans over that
// project's aliases: the item the project already holds keeps secret_01, and a new one gets the
// next free alias in the preview as in the import.
TEST_F(ImportAgreesE2E, BindWithoutProjectRootPlansOverTheWorkingProject) {
  std::ofstream(dir_ / "seed.env") << "OTHER=o\n";
  ASSERT_EQ(velk({"import", "--bind", "--project-root", project_.string(),
                  (dir_ / "seed.env").string()})
                .status,
            0);
  std::filesystem::create_directories(project_ / "sub");
  struct Case {
    std::string name;
    std::filesystem::path cwd;
    std::string text;  // a file's text, or standard input for "-"
    bool fromStdin;
    nlohmann::json want;
  };
  const std::vector<Case> cases = {
      {"file, from the project", project_, "NEW_A=a\nOTHER=o2\n", false,
       R"([{"name":"NEW_A","kind":"kv","alias":"secret_02"},
           {"name":"OTHER","kind":"kv","alias":"secret_01"}])"_json},
      {"file, from a subdirectory", project_ / "sub", "NEW_B=b\n", false,
       R"([{"name":"NEW_B","kind":"kv","alias":"secret_03"}])"_json},
      {"standard input", project_, "NEW_C=c\nOTHER=o3\n", true,
       R"([{"name":"NEW_C","kind":"kv","alias":"secret_04"},
           {"name":"OTHER","kind":"kv","alias":"secret_01"}])"_json},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cwd_ = c.cwd;
    std::string source = "-";
    if (!c.fromStdin) {
      source = (dir_ / "bind.env").string();
      std::ofstream(source, std::ios::trunc) << c.text;
    }
    PreviewAndImport got = previewThenImport({"--bind"}, source, c.fromStdin ? c.text : "");
    EXPECT_EQ(got.planned, c.want);
    EXPECT_EQ(got.imported, c.want);
  }
}

// A FIFO (a mkfifo, or the /dev/fd/N of a shell's process substitution) is read once: the
// import writes what the preview read. After its text the writer keeps coming back with nothing
// to say until the command is done, so an import that read the FIFO again would import nothing
// rather than wait for ever.
TEST_F(ImportAgreesE2E, FifoIsReadOnce) {
  struct Case {
    std::string fifo;
    std::vector<std::string> flags;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"piped.env", {}, "FIFO_A"},
      {"substituted", {"--format", "env"}, "FIFO_B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fifo);
    const std::string fifo = (dir_ / c.fifo).string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string text = c.key + "=piped-value\n";
    std::atomic<bool> done{false};
    std::thread writer([&] {
      int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return;
      EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
      ::close(fd);
      // Each open waits for a reader: a second read by the import, or the release below.
      while (!done) {
        fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        ::close(fd);
      }
    });
    std::vector<std::string> args = {"import", "--json"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.push_back(fifo);
    VelkRun r = velk(args);
    done = true;
    const int release = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer.join();
    if (release >= 0) ::close(release);

    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json out = nlohmann::json::parse(r.out);
    const nlohmann::json want = {{{"name", c.key}, {"kind", "kv"}}};
    EXPECT_EQ(out["preview"]["planned_changes"], want);
    EXPECT_EQ(out["imported"], want);
  }
}

}  // namespace import_batch_e2e
}  // namespace velk::testing
