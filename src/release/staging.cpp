/*
 * Unpacks one named executable from a gzip-compressed tar held in memory, and renames a finished
 * file over its target. libarchive is loaded at run time through a table of function pointers that
 * the whole process shares. The caller picks a name with StagingPath, fills it with ExtractBinary
 * and installs it with AtomicReplace; the name lies beside the target because the rename requires
 * one directory. Signatures are not checked here, so the tarball must be verified beforehand.
 */
#include "release/staging.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/crypto.hpp"
#include "base/dynlib.hpp"
#include "base/environment.hpp"
#include "base/fd.hpp"
#include "base/fs.hpp"
#include "base/quote.hpp"
#include "release/artifacts.hpp"

namespace velk::release {
namespace {

// Reports failed system calls as path errors, which is why it keeps the path next to the
// descriptor it owns.
class fileWriter : public writeCloser {
 public:
  fileWriter(base::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  base::Error Write(std::string_view data) override {
    if (int e = base::WriteAll(fd_.get(), data)) return base::PathError("write", path_, e);
    return {};
  }
  // The sync comes before the close because it needs the open descriptor. A failed sync does not
  // skip the close, and the first error is the one returned.
  base::Error Close() override {
    base::Error err;
    if (::fsync(fd_.get()) != 0) err = base::PathError("sync", path_, errno);
    if (int e = fd_.Close(); e != 0 && !err) err = base::PathError("close", path_, e);
    return err;
  }

 private:
  base::UniqueFd fd_;
  std::string path_;
};

// O_CLOEXEC is added to whatever flags the caller gives, so that programs started meanwhile do not
// inherit the descriptor.
base::Result<std::unique_ptr<writeCloser>> createFile(const std::string& path, int flags,
                                                      mode_t mode) {
  base::UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC, mode));
  if (!fd.valid()) return base::Fail(base::PathError("open", path, errno));
  return std::unique_ptr<writeCloser>(std::make_unique<fileWriter>(std::move(fd), path));
}

// The libarchive functions the extraction calls. The library is opened by the first
// extraction, not with the executable: only an upgrade reads a release archive.
#define VELK_ARCHIVE_FUNCTIONS(X)    \
  X(archive_read_new)                \
  X(archive_read_free)               \
  X(archive_read_support_format_tar) \
  X(archive_read_append_filter)      \
  X(archive_read_open_memory)        \
  X(archive_read_next_header)        \
  X(archive_read_data)               \
  X(archive_error_string)            \
  X(archive_entry_pathname)          \
  X(archive_entry_filetype)          \
  X(archive_entry_hardlink)          \
  X(archive_entry_size)
// One pointer member per function in the list above. The same list drives the binding in
// loadArchive, so a further libarchive function has to be added there before it can be called.
struct archiveLibrary {
  VELK_ARCHIVE_FUNCTIONS(VELK_LIBRARY_FUNCTION)
};

// A table is handed out only when the binding reports no error; otherwise the whole load fails.
base::Result<archiveLibrary> loadArchive() {
  base::Result<void*> lib = base::OpenLibrary("libarchive.so.13");
  if (!lib) return base::Fail(lib.error());
  archiveLibrary a;
  base::Error err;
  VELK_BIND_LIBRARY_FUNCTIONS(VELK_ARCHIVE_FUNCTIONS, *lib, a, err);
  if (err) return base::Fail(err);
  return a;
}

// The static local is initialised once, even when several threads arrive together. A failed load
// is kept as well, so later extractions in the same process report the same error without trying
// again.
const base::Result<archiveLibrary>& archiveOnce() {
  static const base::Result<archiveLibrary> lib = loadArchive();
  return lib;
}

// The loaded library; only called once `archiveOnce` has succeeded (every reader comes from it).
const archiveLibrary& archiveLib() { return *archiveOnce(); }

// Lets std::unique_ptr release the reader on every return path of ExtractBinary.
struct archiveDeleter {
  void operator()(archive* a) const { archiveLib().archive_read_free(a); }
};

// libarchive may have no text for an error, and a null pointer must not reach std::string.
std::string archiveError(archive* a) {
  const char* text = archiveLib().archive_error_string(a);
  return text != nullptr ? text : "unknown archive error";
}

// Copies exactly `size` bytes of the current entry.
base::Error copyEntry(archive* a, writeCloser& out, std::int64_t size) {
  char buf[65536];
  std::int64_t left = size;
  // A read may return less than asked, so the loop counts down what is left. For 100000 bytes it
  // asks for 65536 first and, if that is filled, for the remaining 34464.
  while (left > 0) {
    size_t want =
        left < static_cast<std::int64_t>(sizeof buf) ? static_cast<size_t>(left) : sizeof buf;
    la_ssize_t n = archiveLib().archive_read_data(a, buf, want);
    if (n < 0) return base::Error::New(archiveError(a));
    // The data ended before the size in the header was reached, so the file would be truncated.
    if (n == 0) return base::Error::New("unexpected EOF");
    if (base::Error err = out.Write(std::string_view(buf, static_cast<size_t>(n)))) return err;
    left -= n;
  }
  return {};
}

}  // namespace

base::Error ExtractBinary(std::string_view tarball, std::string_view binaryName,
                          const std::string& stagingPath, const base::Environment& env) {
  // The length test comes first so that both bytes exist. Input without the gzip magic bytes is
  // refused before libarchive is loaded.
  if (tarball.size() < 2 || static_cast<unsigned char>(tarball[0]) != 0x1f ||
      static_cast<unsigned char>(tarball[1]) != 0x8b) {
    return base::Error::New("gzip open: gzip: invalid header");
  }
  if (const base::Result<archiveLibrary>& loaded = archiveOnce(); !loaded) {
    return base::NewError("gzip open: {}", loaded.error());
  }
  std::unique_ptr<archive, archiveDeleter> a(archiveLib().archive_read_new());
  archiveLib().archive_read_support_format_tar(a.get());
  archiveLib().archive_read_append_filter(a.get(), ARCHIVE_FILTER_GZIP);
  // libarchive reads straight from the caller's buffer, so `tarball` has to stay alive until the
  // reader is freed.
  if (archiveLib().archive_read_open_memory(a.get(), tarball.data(), tarball.size()) !=
      ARCHIVE_OK) {
    return base::NewError("gzip open: {}", archiveError(a.get()));
  }

  archive_entry* entry = nullptr;
  for (;;) {
    int rc = archiveLib().archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) {
      return base::Errorf(ErrBinaryMissing, "{}: {}", ErrBinaryMissing, base::Quote(binaryName));
    }
    // Results down to ARCHIVE_WARN still give a usable entry; anything lower ends the extraction.
    if (rc < ARCHIVE_WARN) return base::NewError("tar read: {}", archiveError(a.get()));
    const char* raw = archiveLib().archive_entry_pathname(entry);
    std::string name = raw != nullptr ? raw : "";
    // Only the last path element counts, so "velk-v1.2.3/velk" matches "velk". The search stops at
    // the first match, and if that entry fails the checks below, no later one is tried.
    if (base::Base(name) == binaryName) break;
  }

  const std::string name =
      archiveLib().archive_entry_pathname(entry) ? archiveLib().archive_entry_pathname(entry) : "";
  // The hard link test is separate because a link entry can carry the regular file type while
  // holding only a reference to another path.
  if (archiveLib().archive_entry_filetype(entry) != AE_IFREG ||
      archiveLib().archive_entry_hardlink(entry) != nullptr) {
    return base::Errorf(ErrUnsafeEntry, "{}: {} is not a regular file", ErrUnsafeEntry,
                        base::Quote(name));
  }
  const std::int64_t size = archiveLib().archive_entry_size(entry);
  // The bounds are inclusive: 1 and 268435456 bytes pass. This size is also the exact count
  // copyEntry will copy.
  if (size < 1 || size > kMaxBinarySize) {
    return base::Errorf(ErrUnsafeEntry, "{}: {} size {} out of bounds", ErrUnsafeEntry,
                        base::Quote(name), size);
  }
  // The test is for the two characters anywhere, so a harmless name such as "a..b/velk" is refused
  // too.
  if (name.find("..") != std::string::npos) {
    return base::Errorf(ErrUnsafeEntry, "{}: {} contains parent traversal", ErrUnsafeEntry,
                        base::Quote(name));
  }

  // A new file only: never an existing file or a symbolic link planted at the staging name.
  auto out = createFile(stagingPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0755);
  if (!out) return base::Errorf(out.error(), "create {}: {}", stagingPath, out.error());
  base::Error copyErr = copyEntry(a.get(), **out, size);
  // Closed even after a failed copy, so the descriptor is released before the file is removed. The
  // copy error is reported first, as the earlier cause.
  base::Error closeErr = (*out)->Close();
  if (copyErr) {
    (void)env.files.Remove(stagingPath);
    return base::Errorf(copyErr, "extract {}: {}", stagingPath, copyErr);
  }
  if (closeErr) {
    (void)env.files.Remove(stagingPath);
    return base::Errorf(closeErr, "close {}: {}", stagingPath, closeErr);
  }
  // The mode given at creation is reduced by the process umask: under 027 the file would be 0750.
  // Setting it again gives exactly 0755.
  if (base::Error err = env.files.Chmod(stagingPath, 0755)) {
    (void)env.files.Remove(stagingPath);
    return base::Errorf(err, "chmod {}: {}", stagingPath, err);
  }
  return {};
}

// Four random bytes give eight digits, as in "/usr/bin/velk.upgrade-1a2b3c4d". Should that name
// exist already, ExtractBinary fails instead of overwriting it.
base::Result<std::string> StagingPath(const std::string& target, const base::Environment& env) {
  auto suffix = base::RandomHex(4, env.random.Fill);
  if (!suffix) return base::Fail(base::Errorf(suffix.error(), "random suffix: {}", suffix.error()));
  return target + ".upgrade-" + *suffix;
}

base::Error AtomicReplace(const std::string& staged, const std::string& target,
                          const base::Environment& env) {
  const std::string stagedDir = base::Dir(staged);
  const std::string targetDir = base::Dir(target);
  // Staying in one directory keeps the rename on one file system, where it replaces the target in
  // a single step: other processes find either the old file or the new one.
  if (stagedDir != targetDir) {
    return base::NewError("staged and target must share a directory; got {} vs {}",
                          base::Quote(stagedDir), base::Quote(targetDir));
  }
  if (::rename(staged.c_str(), target.c_str()) != 0) {
    // Saved at once, because the formatting below may change errno.
    const int e = errno;
    return base::Error::WithCause(
        fmt::format("rename {} {}: {}", staged, target, base::ErrnoText(e)), base::ErrnoError(e));
  }
  // The rename itself is done; a failed directory sync only means it may not yet be durable.
  (void)env.files.FsyncDir(targetDir);
  return {};
}

}  // namespace velk::release
