#include "daemonclient/version.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "daemonclient/build_stamp.hpp"


namespace velk::runtime {
namespace {

base::Result<std::string> defaultGetwd() {
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf) == nullptr) return base::Fail(base::SyscallError("getwd", errno));
  return std::string(buf);
}

std::string orUnknown(std::string_view text) {
  std::string trimmed = base::TrimSpace(text);
  return trimmed.empty() ? "unknown" : trimmed;
}

// The trimmed contents of the nearest non-blank VERSION file from `dir` upwards.
std::string versionFileFrom(std::string dir) {
  for (;;) {
    if (auto data = ReadFileFunc(base::JoinPath(dir, "VERSION"))) {
      std::string text = base::TrimSpace(*data);
      if (!text.empty()) return text;
    }
    std::string parent = base::Dir(dir);
    if (parent == dir) return "";
    dir = std::move(parent);
  }
}

}  // namespace

std::function<std::optional<std::string>()>& VersionOverride() {
  static std::function<std::optional<std::string>()> override;
  return override;
}
std::function<base::Result<std::string>()> GetwdFunc = defaultGetwd;
std::function<base::Result<std::string>(const std::string&)> ReadFileFunc =
    [](const std::string& path) { return base::ReadFile(path); };
std::function<std::string()> BuildVersionFunc = [] { return std::string(kBuildStamp.version); };

std::string VersionString() {
  if (const auto& overrideFunc = VersionOverride()) {
    if (auto override = overrideFunc()) {
      std::string text = base::TrimSpace(*override);
      if (!text.empty()) return text;
    }
  }
  std::string built = base::TrimSpace(BuildVersionFunc());
  if (!built.empty() && built != "dev") return built;
  if (auto wd = GetwdFunc(); wd && !wd->empty()) {
    std::string text = versionFileFrom(base::Clean(*wd));
    if (!text.empty()) return text;
  }
  return "0.0.0-dev";
}

std::string CommitString() { return orUnknown(kBuildStamp.commit); }
std::string BuildDateString() { return orUnknown(kBuildStamp.date); }

std::string ToolchainString() {
#if defined(__clang__)
  return std::string("clang ") + __clang_version__;
#elif defined(__GNUC__)
  return std::string("gcc ") + __VERSION__;
#else
  return "unknown";
#endif
}

}  // namespace velk::runtime
