/*
 * Runs the path and file helpers against a real temporary directory and checks results, exact
 * error text and what is left on disk. Path cleaning and error mapping come first, since the later
 * tests rely on both. The file tests then cover atomic writes, which go through a temporary file
 * and a rename, in-place writes, which keep the inode, and the clearing of old temporary files.
 * Locks are tested against a forked child and within one process. The last tests resolve links and
 * user directories, and so depend on the working directory and the environment.
 */
#include "base/fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>

#include "base/fd.hpp"
#include "base/stale_temps.hpp"
#include "support/support.hpp"

namespace velk::base {
namespace {

// Gives each test its own directory. The aliases Files, Locks and Resolve are this same class
// under other names, so that each group is reported as its own suite.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tmp_.path(); }
  std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }
  // Bare names of everything in the directory, hidden files included, so comparing the whole set
  // also catches a temporary file left behind.
  std::set<std::string> entries() const {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      out.insert(e.path().filename().string());
    }
    return out;
  }
  // Looks at the path itself without following a link, and keeps only the permission bits,
  // including setuid, setgid and sticky. If the call fails the test is marked failed and the mode
  // reads 0.
  static mode_t modeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  testsupport::TempDir tmp_{"velk-fs"};
  std::string dir_;
};

// A ".." removes the name before it, is kept when a relative path has no name left, and is dropped
// at the root. In "abc/def/../../../ghi/jkl/../../../mno" two names cancel, the third ".." stays,
// ghi and jkl cancel, and one more ".." stays, which gives "../../mno".
TEST(Path, CleanFollowsGoRules) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"a/b/c", "a/b/c"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"abc/", "abc"},
      {"a/b/c/", "a/b/c"},
      {"./", "."},
      {"../", ".."},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"a/../b", "b"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.want) << "Clean(" << c.in << ")";
}

TEST(Path, JoinDirBase) {
  EXPECT_EQ(JoinPath("a", "b"), "a/b");
  EXPECT_EQ(JoinPath("a", ""), "a");
  EXPECT_EQ(JoinPath("", "b"), "b");
  // Empty parts are skipped and the rest is joined and cleaned, but when nothing remains the
  // result is empty and not "." as Clean("") would give.
  EXPECT_EQ(JoinPath("", ""), "");
  EXPECT_EQ(JoinPath("/", "a"), "/a");
  EXPECT_EQ(JoinPath("a/", "../b"), "b");
  EXPECT_EQ(JoinPath({"a", "", "b", "c/"}), "a/b/c");

  // A trailing slash counts for Dir but not for Base: "x/" has the directory "x", everything
  // before the last slash, and also the base "x", since Base drops trailing slashes first.
  struct Case {
    const char* in;
    const char* dir;
    const char* base;
  } cases[] = {
      {"", ".", "."},          {".", ".", "."},         {"/.", "/", "."},
      {"/", "/", "/"},         {"////", "/", "/"},      {"/foo", "/", "foo"},
      {"x/", "x", "x"},        {"abc", ".", "abc"},     {"abc/def", "abc", "def"},
      {"a/b/.x", "a/b", ".x"}, {"a/b/c.", "a/b", "c."}, {"/a/b/", "/a/b", "b"},
      {"//a//b", "/a", "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Dir(c.in), c.dir) << "Dir(" << c.in << ")";
    EXPECT_EQ(Base(c.in), c.base) << "Base(" << c.in << ")";
  }
}

// Two errnos may share a sentinel: both EEXIST and ENOTEMPTY match ErrExist, and EACCES and EPERM
// match ErrPermission. A null sentinel marks an errno that must match none of the four.
TEST(Errors, PathErrorTextAndIdentity) {
  struct Case {
    int errnum;
    const char* text;
    const Error* sentinel;
  } cases[] = {
      {ENOENT, "open /p: no such file or directory", &ErrNotExist},
      {EEXIST, "open /p: file exists", &ErrExist},
      {ENOTEMPTY, "open /p: directory not empty", &ErrExist},
      {EACCES, "open /p: permission denied", &ErrPermission},
      {EPERM, "open /p: operation not permitted", &ErrPermission},
      {EWOULDBLOCK, "open /p: resource temporarily unavailable", &ErrWouldBlock},
      {ENOTDIR, "open /p: not a directory", nullptr},
      {ELOOP, "open /p: too many levels of symbolic links", nullptr},
      {EISDIR, "open /p: is a directory", nullptr},
  };
  const Error* all[] = {&ErrNotExist, &ErrExist, &ErrPermission, &ErrWouldBlock};
  for (const auto& c : cases) {
    Error err = PathError("open", "/p", c.errnum);
    EXPECT_EQ(err.message(), c.text);
    // Every sentinel is tried, not just the expected one, so an error that matches too much fails
    // as well.
    for (const Error* s : all) EXPECT_EQ(Is(err, *s), s == c.sentinel) << c.text;
    const PathErrorInfo* info = As<PathErrorInfo>(err);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->errnum, c.errnum);
    EXPECT_EQ(info->path, "/p");
  }
  EXPECT_EQ(SyscallError("fsync", EBADF).message(), "fsync: bad file descriptor");
  EXPECT_EQ(ErrnoText(EXDEV), "invalid cross-device link");
  // A number without a known text is still reported, by its value.
  EXPECT_EQ(ErrnoText(100000), "errno 100000");
}

using Files = TempDir;

TEST_F(Files, ReadFileErrors) {
  auto missing = ReadFile(path("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + path("nope") + ": no such file or directory");
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));

  auto dir = ReadFile(dir_);
  ASSERT_FALSE(dir);
  // Opening a directory for reading succeeds on Linux and only the read fails, so the message says
  // "read" where a missing file says "open".
  EXPECT_EQ(dir.error().message(), "read " + dir_ + ": is a directory");
  EXPECT_FALSE(Is(dir.error(), ErrNotExist));
}

// A file of several read pieces against bytes equal to it and differing at its start, at a
// piece's edge, at its end, in length either way, and against a file that is empty; with a part
// passed over, a difference there alone does not count, and one just outside it does.
TEST_F(Files, FileHoldsExactlyComparesEveryByteAndTheLength) {
  // 200000 bytes make three pieces of 65536 and a last one of 3392, so both full and partial reads
  // are compared.
  std::string content(200000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  const std::string p = path("vault");
  ASSERT_FALSE(WriteFileAtomic(p, content));
  // The content holds only the letters a to z, so '#' differs from the original at any position.
  auto flipped = [&](size_t at) {
    std::string s = content;
    s[at] = '#';
    return s;
  };
  struct Case {
    std::string name;
    std::string bytes;
    bool same;
    size_t skipFrom = 0, skipTo = 0;
  };
  // Passed over: from inside the first piece to past the second piece's edge.
  constexpr size_t kFrom = 1000, kTo = 140000;
  // The part passed over includes skipFrom and excludes skipTo: a change at 1000 is ignored, while
  // one at 999 or at 140000 counts. Passing bytes over does not relax the length, so a list ending
  // at 139999 still fails against the 200000 bytes of the file.
  const std::vector<Case> cases = {
      {"equal", content, true},
      {"first byte", flipped(0), false},
      {"at a piece's edge", flipped(65536), false},
      {"last byte", flipped(content.size() - 1), false},
      {"shorter", content.substr(0, content.size() - 1), false},
      {"shorter by a piece", content.substr(0, 131072), false},
      {"longer", content + "x", false},
      {"empty", "", false},
      {"equal, a part passed over", content, true, kFrom, kTo},
      {"inside the part passed over", flipped(65536), true, kFrom, kTo},
      {"at the part's first byte", flipped(kFrom), true, kFrom, kTo},
      {"just before the part", flipped(kFrom - 1), false, kFrom, kTo},
      {"just after the part", flipped(kTo), false, kFrom, kTo},
      {"last byte, a part passed over", flipped(content.size() - 1), false, kFrom, kTo},
      {"shorter, a part passed over", content.substr(0, content.size() - 1), false, kFrom, kTo},
      {"longer, a part passed over", content + "x", false, kFrom, kTo},
      {"ending inside the part", content.substr(0, kTo - 1), false, kFrom, kTo - 1},
      {"a part beyond the bytes", flipped(0), false, kFrom, content.size() + 1},
  };
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  for (const Case& c : cases) {
    // All rows share one descriptor, so the answer must not depend on the file offset an earlier
    // call may have left.
    EXPECT_EQ(FileHoldsExactly(fd.get(), c.bytes, c.skipFrom, c.skipTo), c.same) << c.name;
  }

  ASSERT_FALSE(WriteFileAtomic(path("empty"), ""));
  UniqueFd empty(::open(path("empty").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(FileHoldsExactly(empty.get(), ""));
  EXPECT_FALSE(FileHoldsExactly(empty.get(), "x"));
  // An invalid descriptor is a mismatch even against no bytes, so a failed open cannot pass for an
  // empty file.
  EXPECT_FALSE(FileHoldsExactly(-1, ""));
}

TEST_F(Files, WriteFileAtomicReplacesWithExactMode) {
  // With a zero mask nothing trims the modes, so the permissions checked below come from the write
  // itself. The mask belongs to the whole process and is put back after the writes.
  mode_t oldMask = ::umask(0);
  std::string p = path("state.json");
  ASSERT_FALSE(WriteFileAtomic(p, "one"));
  EXPECT_EQ(modeOf(p), 0600u);
  // The replaced file was 0600; the new one takes the mode asked for, not the mode of the file it
  // replaces.
  ASSERT_FALSE(WriteFileAtomic(p, "two", 0640));
  ::umask(oldMask);
  EXPECT_EQ(modeOf(p), 0640u);
  EXPECT_EQ(*ReadFile(p), "two");
  EXPECT_EQ(entries(), std::set<std::string>{"state.json"});
}

TEST_F(Files, WriteFileAtomicRefusesSymlinkAndLeavesNoTemp) {
  std::string target = path("target");
  ASSERT_FALSE(WriteFileAtomic(target, "secret"));
  std::string link = path("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  Error err = WriteFileAtomic(link, "evil");
  EXPECT_EQ(err.message(), "refusing to overwrite symlink " + link);
  // The refusal must come before any write through the link, so its target keeps the old text.
  EXPECT_EQ(*ReadFile(target), "secret");

  // A failure after the temporary file exists (rename over a non-empty directory) removes it.
  ASSERT_EQ(::mkdir(path("sub").c_str(), 0700), 0);
  ASSERT_FALSE(WriteFileAtomic(path("sub/x"), "x"));
  err = WriteFileAtomic(path("sub"), "data");
  ASSERT_TRUE(err);
  // Only the start is compared, because the temporary name goes on after ".sub.tmp-" and the
  // reason follows it.
  EXPECT_EQ(err.message().rfind("rename " + dir_ + "/.sub.tmp-", 0), 0u) << err.message();
  EXPECT_EQ(entries(), (std::set<std::string>{"link", "sub", "target"}));

  // The parent directory is not created for the caller; its absence comes back as ErrNotExist.
  err = WriteFileAtomic(path("missing/x"), "data");
  EXPECT_TRUE(Is(err, ErrNotExist)) << err.message();
}

// A rename over a device, FIFO or socket would leave a plain file holding the data in its place
// (as root, /dev/null itself). Each is refused before a temporary file exists and stays as it
// was. Every node is made inside the test's own directory, so a regression replaces only it.
TEST_F(Files, WriteFileAtomicRefusesNodesThatAreNotRegularFiles) {
  struct Case {
    const char* name;
    const char* kind;
    mode_t type;
    // Makes the node at the path; false when this machine does not let the test make it.
    std::function<bool(const std::string&)> make;
  };
  const Case cases[] = {
      {"fifo", "named pipe", S_IFIFO,
       [](const std::string& p) { return ::mkfifo(p.c_str(), 0600) == 0; }},
      {"socket", "socket", S_IFSOCK,
       [](const std::string& p) {
         // The descriptor closes when this function returns, but the socket's node stays on disk,
         // which is all the test needs.
         UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
         struct sockaddr_un addr {};
         addr.sun_family = AF_UNIX;
         // The path and its ending zero must both fit in sun_path, so a path of exactly that size
         // is already too long.
         if (!fd.valid() || p.size() >= sizeof addr.sun_path) return false;
         std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
         return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
       }},
      // The null device's numbers, made here; needs root and a file system that allows nodes.
      {"chardev", "character device", S_IFCHR,
       [](const std::string& p) {
         return ::mknod(p.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0;
       }},
  };
  // Grows with each node made, so the entries check in every round shows that the refused write
  // added nothing.
  std::set<std::string> made;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = path(c.name);
    if (!c.make(p)) continue;  // only the device row may be out of reach (not root, nodev)
    made.insert(c.name);
    Error err = WriteFileAtomic(p, "secret");
    EXPECT_EQ(err.message(), std::string("refusing to overwrite ") + c.kind + " " + p);
    struct stat st {};
    // The refusal alone does not prove the node survived, so its type is read again without
    // following links.
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, c.type);
    EXPECT_EQ(entries(), made);
  }
  // A row whose node cannot be made is skipped silently; this keeps the test from passing with the
  // two unprivileged rows skipped.
  EXPECT_TRUE(made.count("fifo") && made.count("socket")) << "the FIFO and socket rows must run";
}

TEST_F(Files, WriteFileAtomicClearsOnlyStaleTempFilesOfItsOwnPattern) {
  const std::string hex = "0123456789abcdef";
  const time_t now = ::time(nullptr);
  enum class Kind { file, dir, link };
  struct Case {
    std::string name;
    time_t age;
    Kind kind;
    bool removed;
  };
  // A file goes only if it is a regular file, has the full pattern of a dot, a name, ".tmp-" and
  // 16 lowercase hex digits, and is old enough. One aged 3661 seconds is removed and one aged 600
  // is kept. The name need not be that of the file being written: .other's leftover goes too.
  const std::vector<Case> cases = {
      {".config.json.tmp-" + hex, 2 * 3600, Kind::file, true},
      {".other.tmp-" + hex, 3601 + 60, Kind::file, true},
      {".config.json.tmp-fedcba9876543210", 600, Kind::file, false},   // a writer may hold it
      {".config.json.tmp-" + hex.substr(1), 7200, Kind::file, false},  // 15 digits
      {".config.json.tmp-0123456789ABCDEF", 7200, Kind::file, false},  // not our hex
      {"config.json.tmp-" + hex, 7200, Kind::file, false},             // no leading dot
      {".config.json.tmp-" + hex + ".bak", 7200, Kind::file, false},
      {".tmp-" + hex, 7200, Kind::file, false},  // no target name
      {".dir.tmp-" + hex, 7200, Kind::dir, false},
      {".link.tmp-" + hex, 7200, Kind::link, false},
      {"vault.json.enc.tmp", 7200, Kind::file, false},
  };
  for (const Case& c : cases) {
    const std::string p = path(c.name);
    if (c.kind == Kind::dir) {
      ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
    } else if (c.kind == Kind::link) {
      ASSERT_EQ(::symlink("target", p.c_str()), 0);
    } else {
      // Written in place, because an atomic write clears old temporary files itself and could
      // remove rows already set up.
      ASSERT_FALSE(WriteFileInPlace(p, "left behind"));
    }
    // Ages are set after creation, which stamps the current time. The flag makes the call age the
    // link itself; its target does not exist, so following it would fail.
    const struct timespec times[2] = {{now - c.age, 0}, {now - c.age, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << c.name;
  }

  // This one write to config.json is what triggers the clearing; nothing else asks for it.
  ASSERT_FALSE(WriteFileAtomic(path("config.json"), "{}"));
  const std::set<std::string> left = entries();
  for (const Case& c : cases) {
    EXPECT_EQ(left.count(c.name) == 0, c.removed) << c.name;
  }
  EXPECT_EQ(left.count("config.json"), 1u);
}

TEST_F(Files, RemoveStaleTempFilesClearsOnlyOldFilesOfItsPrefix) {
  const std::string hex = "0123456789abcdef";
  const time_t now = ::time(nullptr);
  const std::vector<std::pair<std::string, bool>> cases = {
      {".receipt-" + hex, true},
      {".receipt-" + hex.substr(1), false},  // 15 digits
      {".receipt-" + hex + ".json", false},
      {".other-" + hex, false},
      {"job.json", false},
  };
  for (const auto& [name, removed] : cases) {
    ASSERT_FALSE(WriteFileInPlace(path(name), "left behind"));
    const struct timespec times[2] = {{now - 7200, 0}, {now - 7200, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path(name).c_str(), times, 0), 0) << name;
  }
  // Matches the prefix and has 16 digits but keeps its current time, so only its age protects it.
  ASSERT_FALSE(WriteFileInPlace(path(".receipt-fedcba9876543210"), "a writer may hold it"));

  // Here the caller names the prefix and the digits follow it directly, so .other- stays although
  // it is just as old.
  RemoveStaleTempFiles(dir_, ".receipt-");
  const std::set<std::string> left = entries();
  for (const auto& [name, removed] : cases) EXPECT_EQ(left.count(name) == 0, removed) << name;
  EXPECT_EQ(left.count(".receipt-fedcba9876543210"), 1u);
}

TEST_F(Files, WriteFileInPlaceKeepsInodeAndRefusesSymlink) {
  std::string p = path("f");
  ASSERT_FALSE(WriteFileInPlace(p, "long contents", 0600));
  // The inode number shows whether the file was rewritten or replaced: a rename would put a new
  // inode at the path.
  ino_t ino = Stat(p)->ino;
  ASSERT_FALSE(WriteFileInPlace(p, "short", 0600));
  // The old contents must be cut off: writing 5 bytes over the 13 without that would leave
  // "shortcontents".
  EXPECT_EQ(*ReadFile(p), "short");
  EXPECT_EQ(Stat(p)->ino, ino);
  ASSERT_EQ(::symlink(p.c_str(), path("l").c_str()), 0);
  Error err = WriteFileInPlace(path("l"), "x", 0600);
  // This is the text of ELOOP, which open gives for a link in the last place when told not to
  // follow it.
  EXPECT_EQ(err.message(), "open " + path("l") + ": too many levels of symbolic links");
}

TEST_F(Files, MkdirAllCreatesPrivateComponentsAndLeavesExistingOnes) {
  ASSERT_EQ(::mkdir(path("a").c_str(), 0755), 0);
  // The mask may have trimmed the mode given to mkdir, so it is set again to be exactly 0755 for
  // the check below.
  ASSERT_EQ(::chmod(path("a").c_str(), 0755), 0);
  ASSERT_FALSE(MkdirAll(path("a//b/c/")));
  EXPECT_EQ(modeOf(path("a")), 0755u);
  EXPECT_EQ(modeOf(path("a/b")), 0700u);
  EXPECT_EQ(modeOf(path("a/b/c")), 0700u);
  // A directory that is already there is a success, so callers need not check first.
  EXPECT_FALSE(MkdirAll(path("a/b")));

  ASSERT_FALSE(WriteFileAtomic(path("file"), ""));
  EXPECT_EQ(MkdirAll(path("file")).message(), "mkdir " + path("file") + ": not a directory");
  // The error names the component that is in the way, "file", and not the whole path asked for.
  EXPECT_EQ(MkdirAll(path("file/x/y")).message(), "mkdir " + path("file") + ": not a directory");

  // Unlike MkdirAll, which left "a" at 0755, this tightens a directory that already exists.
  ASSERT_FALSE(EnsurePrivateDir(path("a")));
  EXPECT_EQ(modeOf(path("a")), 0700u);
}

TEST_F(Files, StatRemoveAndSync) {
  std::string p = path("f");
  ASSERT_FALSE(WriteFileAtomic(p, "12345"));
  ASSERT_EQ(::symlink("f", path("l").c_str()), 0);
  // Stat follows the link and describes the file of 5 bytes, while Lstat below describes the link.
  auto st = Stat(path("l"));
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->isRegular);
  EXPECT_EQ(st->size, 5);
  EXPECT_EQ(st->mode, 0600u);
  auto lst = Lstat(path("l"));
  ASSERT_TRUE(lst);
  EXPECT_TRUE(lst->isSymlink);
  EXPECT_TRUE(Stat(dir_)->isDir);
  EXPECT_TRUE(Is(Stat(path("nope")).error(), ErrNotExist));
  EXPECT_EQ(Stat(path("f/x")).error().message(), "stat " + path("f/x") + ": not a directory");
  // A path that runs through a regular file fails with ENOTDIR, which must not be taken for a file
  // that is merely absent.
  EXPECT_FALSE(Is(Stat(path("f/x")).error(), ErrNotExist));

  EXPECT_FALSE(SyncDir(dir_));
  // Removing a link takes away the link alone, so the file it pointed to still exists on the next
  // line.
  EXPECT_FALSE(Remove(path("l")));
  EXPECT_TRUE(Exists(p));
  EXPECT_FALSE(Remove(p));
  EXPECT_FALSE(Exists(p));
  Error err = Remove(p);
  EXPECT_EQ(err.message(), "remove " + p + ": no such file or directory");
  EXPECT_TRUE(Is(err, ErrNotExist));
  ASSERT_FALSE(MkdirAll(path("d/e")));
  // A directory with something in it is refused with ENOTEMPTY, which matches ErrExist.
  EXPECT_TRUE(Is(Remove(path("d")), ErrExist));
  EXPECT_FALSE(Remove(path("d/e")));
}

using Locks = TempDir;

TEST_F(Locks, ExclusiveContentionBetweenProcesses) {
  std::string lockPath = path("state.lock");
  // The child reports on ready once it has tried to lock, and then waits on release, so the parent
  // tests contention at a known moment without sleeping.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Raw calls only between fork and exit.
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    char c = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');

  // The child is still waiting for its byte, so the lock is certainly held here and a blocking
  // call would never return.
  auto busy = FileLock::Acquire(lockPath, LockKind::exclusive, Blocking::no);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(Is(busy.error(), ErrWouldBlock));
  EXPECT_EQ(busy.error().message(), "flock " + lockPath + ": resource temporarily unavailable");
  // An exclusive lock keeps out shared ones too.
  EXPECT_FALSE(FileLock::Acquire(lockPath, LockKind::shared, Blocking::no));

  ASSERT_EQ(::write(release[1], "x", 1), 1);
  int status = 0;
  // The child never unlocks by hand: its lock goes when exit closes its descriptor. The parent
  // must therefore wait for that exit before trying again.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);

  auto held = FileLock::Acquire(lockPath, LockKind::exclusive, Blocking::no);
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_TRUE(held->held());
  EXPECT_EQ(modeOf(lockPath), 0600u);
}

TEST_F(Locks, SharedLocksCoexistAndReleaseOnMoveAndDrop) {
  std::string lockPath = path("l");
  // flock ties a lock to the open file, not to the process, so separate opens in one process
  // coexist or conflict as those of two processes would.
  auto a = FileLock::Acquire(lockPath, LockKind::shared, Blocking::no);
  auto b = FileLock::Acquire(lockPath, LockKind::shared, Blocking::no);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(
      Is(FileLock::Acquire(lockPath, LockKind::exclusive, Blocking::no).error(), ErrWouldBlock));

  FileLock moved = std::move(*a);
  EXPECT_FALSE(a->held());
  EXPECT_TRUE(moved.held());
  EXPECT_FALSE(moved.Release());
  // A second release does nothing and is still a success.
  EXPECT_FALSE(moved.Release());
  { FileLock dropped = std::move(*b); }
  // Succeeds only if both shared locks are gone, one by Release and the other by the destructor at
  // the end of the scope above.
  auto ex = FileLock::Acquire(lockPath, LockKind::exclusive, Blocking::no);
  EXPECT_TRUE(ex);
  // Releasing leaves the lock file in place; deleting it would let two holders lock different
  // inodes under one path.
  EXPECT_TRUE(Exists(lockPath));
}

using Resolve = TempDir;

TEST_F(Resolve, EvalSymlinksResolvesEveryComponent) {
  // real/sub/file, abs -> <dir>/real, rel -> real/sub, chain -> rel, up -> rel/..
  ASSERT_FALSE(MkdirAll(path("real/sub")));
  ASSERT_FALSE(WriteFileAtomic(path("real/sub/file"), "x"));
  ASSERT_EQ(::symlink(path("real").c_str(), path("abs").c_str()), 0);
  ASSERT_EQ(::symlink("real/sub", path("rel").c_str()), 0);
  ASSERT_EQ(::symlink("rel", path("chain").c_str()), 0);
  ASSERT_EQ(::symlink("rel/..", path("up").c_str()), 0);
  ASSERT_EQ(::symlink("loop", path("loop").c_str()), 0);
  std::string real = *EvalSymlinks(dir_);  // /tmp may itself be a link

  // A ".." applies to what the link points to, not to the text before it. For chain/../sub, chain
  // leads to rel and then to real/sub, ".." gives real, and sub gives real/sub. Cleaning the text
  // first would ask for a sub directly in the test directory, which does not exist.
  struct Case {
    std::string in, want;
  } cases[] = {
      {path("abs/sub/file"), real + "/real/sub/file"},
      {path("chain/file"), real + "/real/sub/file"},
      {path("chain/../sub"), real + "/real/sub"},
      {path("up/sub"), real + "/real/sub"},
      {path("./abs//sub/./"), real + "/real/sub"},
  };
  for (const auto& c : cases) {
    auto got = EvalSymlinks(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }

  auto missing = EvalSymlinks(path("abs/nope"));
  ASSERT_FALSE(missing);
  // The message names the path as resolved so far, real/nope, and not the abs/nope that was asked
  // for.
  EXPECT_EQ(missing.error().message(), "lstat " + real + "/real/nope: no such file or directory");
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_EQ(EvalSymlinks(path("real/sub/file/x")).error().message(), "not a directory");
  // A link to itself must end in an error and not in an endless loop.
  EXPECT_EQ(EvalSymlinks(path("loop")).error().message(), "EvalSymlinks: too many links");
}

TEST_F(Resolve, AbsAndRelativeEvalSymlinks) {
  std::string real = *EvalSymlinks(dir_);
  ASSERT_FALSE(MkdirAll(path("d")));
  ASSERT_EQ(::symlink("d", path("l").c_str()), 0);
  // The working directory belongs to the whole process, so it is saved here and put back at the
  // end for later tests.
  std::string old = std::filesystem::current_path();
  ASSERT_EQ(::chdir(real.c_str()), 0);
  testsupport::EnvGuard env;
  // Without PWD, the result cannot rest on a directory name inherited from whatever started the
  // test.
  env.Set("PWD", std::nullopt);
  EXPECT_EQ(*Abs("x/../y"), real + "/y");
  EXPECT_EQ(*Abs("/a/./b/"), "/a/b");
  // A relative path stays relative after resolving: l becomes d, and l/.. is d/.., which is the
  // current directory ".".
  EXPECT_EQ(*EvalSymlinks("l"), "d");
  EXPECT_EQ(*EvalSymlinks("l/.."), ".");
  ASSERT_EQ(::chdir(old.c_str()), 0);
}

TEST(UserDirs, ConfigAndHome) {
  // A null err marks a row that must succeed. An empty XDG_CONFIG_HOME counts as unset and falls
  // back to .config under HOME, while a relative one is refused even though HOME could serve.
  struct Case {
    const char* xdg;
    const char* home;
    const char* want;
    const char* err;
  } cases[] = {
      {"/x/conf", "/home/u", "/x/conf", nullptr},
      {"", "/home/u", "/home/u/.config", nullptr},
      {nullptr, "/home/u", "/home/u/.config", nullptr},
      {"rel/conf", "/home/u", nullptr, "path in $XDG_CONFIG_HOME is relative"},
      {nullptr, nullptr, nullptr, "neither $XDG_CONFIG_HOME nor $HOME are defined"},
  };
  for (const auto& c : cases) {
    testsupport::EnvGuard env;
    env.Set("XDG_CONFIG_HOME", c.xdg);
    env.Set("HOME", c.home);
    auto got = UserConfigDir();
    if (c.err) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
  testsupport::EnvGuard env;
  // An empty HOME is treated like a missing one, so no path is built from an empty string.
  env.Set("HOME", "");
  EXPECT_EQ(UserHomeDir().error().message(), "$HOME is not defined");
  env.Set("HOME", "/home/u");
  EXPECT_EQ(*UserHomeDir(), "/home/u");
}

}  // namespace
}  // namespace velk::base
