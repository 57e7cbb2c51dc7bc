// The backup and backup-passphrase routes against a served HTTP side, with a vault the daemon
// can open because it was handed the master password.
#include <unistd.h>

#include <filesystem>

#include "broker/backup_methods.hpp"
#include "httproutes/http_backup_routes.hpp"
#include "vault_route_fixture.hpp"
#include "store/store.hpp"
#include "support/cheap_kdf.hpp"

namespace velk::httproutes {
namespace {

namespace fs = std::filesystem;
using testing::envelope;

// The same text creates the vault, reopens it in makeVault and goes into VELK_MASTER_PASSWORD, so
// a change in only one of those uses would leave the daemon with a password that does not fit.
constexpr std::string_view kPassword = "the vault password";

// Both directories sit side by side under the test's home: one is later configured as the backup
// directory, the other must stay untouched. Backups are posted over the Unix socket, because the
// route answers TCP with 403.
class BackupRoutes : public testing::HTTPRoutes {
 protected:
  void SetUp() override {
    HTTPRoutes::SetUp();
    backups_ = fs::path(home_.path()) / "backups";
    outside_ = fs::path(home_.path()) / "elsewhere";
    fs::create_directories(backups_);
    fs::create_directories(outside_);
  }
  // Creates the vault first and then puts its password into the environment. With `configured`
  // false it stops there, leaving a vault that opens but names no backup directory. A failed
  // ASSERT here returns from this helper only; the calling test carries on.
  void makeVault(bool configured = true) {
    ASSERT_FALSE(store::Store::NewForPaths(p_, environment_).Init(ctx_, kPassword));
    env_.Set("VELK_MASTER_PASSWORD", std::string(kPassword));
    if (!configured) return;
    auto handle = store::Store::NewForPaths(p_, environment_).OpenWithPassword(ctx_, kPassword);
    ASSERT_TRUE(handle);
    // The stored value ends in a slash, a form that configuredBackupDirectory reduces to the bare
    // directory: "/b/" becomes "/b".
    ASSERT_TRUE(handle->SetConfigValue("backup.destination_path",
                                       base::Json(backups_.string() + "/"), "test"));
  }
  testsupport::HTTPReply backup(const std::string& destination,
                                std::string_view target = "/v1/backup") {
    return post(
        unix_, std::string(target),
        nlohmann::json{{"destination_path", destination}, {"passphrase", "backup pass"}}.dump());
  }
  // Directory iteration has no defined order, so the names are sorted before they are compared
  // with a fixed list. Subdirectories and links are listed by name but not entered.
  std::vector<std::string> filesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path backups_, outside_;
};

TEST_F(BackupRoutes, WritesOnlyInsideTheBackupDirectory) {
  makeVault();
  fs::create_symlink(outside_, backups_ / "link");
  fs::create_directories(outside_ / "deep");
  fs::create_symlink(outside_ / "deep", backups_ / "hop");  // "hop/.." is the outside directory
  const std::string relative = "backups/x";
  struct Case {
    std::string name, destination;
  };
  // In the "x4" case the text alone would reduce "hop/../x4" to a path inside the backup
  // directory. The filesystem follows "hop" to elsewhere/deep first, so ".." lands in elsewhere
  // and the file would be written there. The check therefore cannot rest on cleaning up the text
  // of the path.
  const std::vector<Case> refused = {
      {"another directory", (outside_ / "x").string()},
      {"dot-dot out of it", (backups_ / ".." / "elsewhere" / "x").string()},
      {"the directory's own name", backups_.string()},
      {"through a link", (backups_ / "link" / "x").string()},
      {"dot-dot after a link", (backups_ / "hop" / ".." / "x4").string()},
      {"relative", relative},
  };
  // The client gets the same answer for each refusal; the particular reason goes to the log alone,
  // which is why the log is searched afterwards.
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    testsupport::HTTPReply r = backup(c.destination);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, envelope("backup_failed", "Backup failed"));
  }
  // Only what the setup made is left: no refused request wrote a file in either directory before
  // it failed.
  EXPECT_EQ(filesIn(outside_), std::vector<std::string>{"deep"});
  EXPECT_EQ(filesIn(backups_), (std::vector<std::string>{"hop", "link"}));
  EXPECT_NE(log_.str().find("is not inside the backup directory"), std::string::npos);
  EXPECT_NE(log_.str().find("passes through the symbolic link"), std::string::npos);
  // The name "x4" occurs in one case only, so this line can come from no other. It also shows that
  // the suffix is already added when the destination is checked.
  EXPECT_NE(log_.str().find("x4.velk-backup\" is not inside the backup directory"),
            std::string::npos)
      << log_.str();

  // The destination lies outside the backup directory too, yet the answer is 403 and not the 400
  // of a refused destination: the transport decides first.
  testsupport::HTTPReply overTCP =
      call(tcp_, {.method = "POST",
                  .target = "/v1/backup",
                  .body = R"({"destination_path":"/x","passphrase":"p"})"});
  EXPECT_EQ(overTCP.status, 403);
  EXPECT_EQ(overTCP.body, envelope("forbidden", "Forbidden"));

  struct Written {
    std::string target, name, file;
  };
  // The suffix is added only where it is lacking: "daily" gains it, while "weekly.velk-backup" is
  // not given a second one.
  const std::vector<Written> written = {
      {"/v1/backup", "daily", "daily.velk-backup"},
      {"/v1/backups/export", "weekly.velk-backup", "weekly.velk-backup"},
  };
  for (const Written& c : written) {
    SCOPED_TRACE(c.target);
    // Nothing has created "sub" before the first of these requests, so the route has to make
    // missing directories below the backup directory itself.
    testsupport::HTTPReply ok = backup((backups_ / "sub" / c.name).string(), c.target);
    ASSERT_EQ(ok.status, 200) << ok.body << log_.str();
    auto reply = nlohmann::ordered_json::parse(ok.body);
    // Compared as raw text because the order of the leading keys is part of what is checked.
    EXPECT_EQ(ok.body.rfind("{\"_schema\":1,\"path\":", 0), 0u);
    EXPECT_EQ(reply["path"], (backups_ / "sub" / c.file).string());
    EXPECT_TRUE(fs::exists(backups_ / "sub" / c.file));
    EXPECT_EQ(reply["pruned"], true);
    EXPECT_EQ(reply["signature"]["signed"], false);
  }
}

TEST_F(BackupRoutes, RefusalsAndTheirAnswers) {
  struct Case {
    std::string name, method, body;
    long status;
    std::string reply;
  };
  const std::string dest = (backups_ / "b").string();
  const std::string good =
      nlohmann::json{{"destination_path", dest}, {"passphrase", "backup pass"}}.dump();
  // These run while no vault exists, which fixes the order of the checks: a wrong method, a
  // malformed body or a blank passphrase is reported as such, and only the request that passes
  // them all gets as far as 423.
  const std::vector<Case> beforeVault = {
      {"GET", "GET", "", 405,
       envelope("method_not_allowed", "Method Not Allowed", "POST is required")},
      {"unknown key", "POST", R"({"destination_path":"/b","passphrase":"p","x":1})", 400,
       envelope("bad_request", "Bad request")},
      {"empty body", "POST", "", 400, envelope("bad_request", "Bad request")},
      {"two objects", "POST", good + "{}", 400,
       envelope("bad_request", "Bad request", "backup body must contain exactly one JSON object")},
      {"blank passphrase", "POST",
       nlohmann::json{{"destination_path", dest}, {"passphrase", " "}}.dump(), 400,
       envelope("backup_failed", "Backup failed")},
      // No vault yet: the daemon cannot open one.
      {"no vault", "POST", good, 423, envelope("vault_locked", "Vault locked")},
  };
  for (const Case& c : beforeVault) {
    SCOPED_TRACE(c.name);
    testsupport::HTTPReply r =
        call(unix_, {.method = c.method, .target = "/v1/backup", .body = c.body});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
  }
  // A vault without a configured backup directory takes no backup anywhere.
  makeVault(false);
  testsupport::HTTPReply unconfigured = backup(dest);
  EXPECT_EQ(unconfigured.status, 400);
  EXPECT_NE(log_.str().find("no backup directory is configured"), std::string::npos);
  EXPECT_TRUE(filesIn(backups_).empty());
}

TEST_F(BackupRoutes, AStrayFileNamedLikeABackupIsLeftAloneAndReported) {
  makeVault();
  // A file that pretends to be a backup but cannot be read is left alone by the pruning, which
  // says so once the backup is written.
  testsupport::WriteAll(backups_ / "broken.velk-backup", "not json");
  // The 400 does not mean that nothing was written. The new backup is already in place when
  // pruning meets the unreadable file, so the export event and both files are expected below.
  testsupport::HTTPReply r = backup((backups_ / "new").string());
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_NE(
      log_.str().find("read backup " + (backups_ / "broken.velk-backup").string() + " identity: "),
      std::string::npos)
      << log_.str();
  EXPECT_EQ(eventsOf("backup.export").size(), 1u);
  EXPECT_EQ(filesIn(backups_),
            (std::vector<std::string>{"broken.velk-backup", "new.velk-backup"}));
}

TEST_F(BackupRoutes, PassphraseCustodyWithoutAKeyring) {
  testsupport::HTTPReply status = call(tcp_, {.target = "/v1/backups/passphrase"});
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, "{\"_schema\":1,\"enrolled\":false,\"available\":false}\n");
  struct Case {
    std::string method, body;
    long status;
    std::string reply;
  };
  // A well-formed PUT and a DELETE get as far as the custody step and fail there, while bodies
  // that do not parse as expected end earlier with "bad_request". The stray 1 after the object
  // counts as a second value even though it is not an object.
  const std::vector<Case> cases = {
      {"PUT", R"({"passphrase":"kept for schedules"})", 400,
       envelope("backup_passphrase_failed", "Backup passphrase custody failed")},
      {"PUT", R"({"passphrase":"p"} 1)", 400,
       envelope("bad_request", "Bad request",
                "backup passphrase body must contain exactly one JSON object")},
      {"PUT", R"({"pass":"p"})", 400, envelope("bad_request", "Bad request")},
      {"DELETE", "", 400, envelope("backup_passphrase_failed", "Backup passphrase custody failed")},
      {"PATCH", "", 405,
       envelope("method_not_allowed", "Method Not Allowed", "GET, PUT, or DELETE is required")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    testsupport::HTTPReply r =
        call(tcp_, {.method = c.method, .target = "/v1/backups/passphrase", .body = c.body});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
  }
}

TEST(BackupDestination, StaysInsideTheConfiguredDirectory) {
  // A value ending in ".velk-backup" is taken as a file and gives its parent; any other ending,
  // such as ".tar", is taken as a directory name. Blank text gives an empty directory, which the
  // check below refuses for every path tried with it.
  EXPECT_EQ(broker::configuredBackupDirectory("/b/"), "/b");
  EXPECT_EQ(broker::configuredBackupDirectory("/b/mine.velk-backup"), "/b");
  EXPECT_EQ(broker::configuredBackupDirectory("/b/mine.tar"), "/b/mine.tar");
  EXPECT_EQ(broker::configuredBackupDirectory("  "), "");
  struct Case {
    std::string dir, path;
    bool ok;
  };
  // The "bx" path starts with the same characters as the directory, so a plain prefix comparison
  // would wrongly accept it; the match has to end at a path separator. The relative pair is
  // refused although its path lies under its directory.
  const std::vector<Case> cases = {
      {"/nonexistent-velk/b", "/nonexistent-velk/b/x.velk-backup", true},
      {"/nonexistent-velk/b", "/nonexistent-velk/b/deeper/x.velk-backup", true},
      {"/nonexistent-velk/b", "/nonexistent-velk/bx/x.velk-backup", false},
      {"/nonexistent-velk/b", "/nonexistent-velk/b/../c/x.velk-backup", false},
      {"/nonexistent-velk/b", "/nonexistent-velk/b", false},
      {"", "/nonexistent-velk/b/x.velk-backup", false},
      {"b", "b/x.velk-backup", false},
  };
  const base::Environment env = base::Environment::System();
  for (const Case& c : cases) {
    // The check returns an error, which is false when the destination is accepted, hence the
    // negation.
    EXPECT_EQ(!broker::checkBackupDestination(c.dir, c.path, env), c.ok) << c.dir << " " << c.path;
  }
}

}  // namespace
}  // namespace velk::httproutes
