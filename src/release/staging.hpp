// Taking the one executable out of a verified release tarball and putting it in place of the
// running one: a staging file beside the target, then one rename over it.
//
// The file-system steps and the random suffix go through the environment each function is
// given; everything here is safe to call from several threads.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/environment.hpp"
#include "base/error.hpp"

namespace velk::release {

// The executable's name inside a release tarball.
inline constexpr std::string_view kBinaryName = "velk";
inline constexpr std::int64_t kMaxBinarySize = 268435456;

// A file being written: `Close` makes the data durable and releases the descriptor.
class writeCloser {
 public:
  virtual ~writeCloser() = default;
  virtual base::Error Write(std::string_view data) = 0;
  virtual base::Error Close() = 0;
};

// Writes the first entry whose last path element is `binaryName` to `stagingPath` (a new file,
// never an existing one or a symbolic link), mode 0755. The entry must be a regular file of 1
// byte to 256 MiB without ".." in its name. Nothing is written for a missing or unsafe entry;
// a failed copy, close or mode change removes the staging file.
// Removing and changing the mode of the staging file go through `env`.
base::Error ExtractBinary(std::string_view tarball, std::string_view binaryName,
                          const std::string& stagingPath, const base::Environment& env);
// target + ".upgrade-" + 8 random lower-case hexadecimal digits from `env`'s random source.
base::Result<std::string> StagingPath(const std::string& target, const base::Environment& env);
// Renames `staged` over `target` (both in one directory) and makes the rename durable (the
// directory synced through `env`).
base::Error AtomicReplace(const std::string& staged, const std::string& target,
                          const base::Environment& env);

}  // namespace velk::release
