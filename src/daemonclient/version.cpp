#include "daemonclient/version.hpp"

#include "base/fs.hpp"
#include "base/text.hpp"
#include "daemonclient/build_stamp.hpp"

namespace velk::daemonclient {
namespace {

std::string orUnknown(std::string_view text) {
  std::string trimmed = base::TrimSpace(text);
  return trimmed.empty() ? "unknown" : trimmed;
}

// The trimmed contents of the nearest VERSION file from `dir` upwards that is neither blank nor
// holds anything but printable text. A VERSION file comes from whatever directory the command
// runs in (a cloned repository, say), and its text goes to the terminal: escape sequences and
// other control characters must not.
std::string versionFileFrom(const base::Environment& env, std::string dir) {
  for (;;) {
    if (auto data = env.files.ReadFile(base::JoinPath(dir, "VERSION"))) {
      std::string text = base::TrimSpace(*data);
      if (!text.empty() && base::PrintableText(text)) return text;
    }
    std::string parent = base::Dir(dir);
    if (parent == dir) return "";
    dir = std::move(parent);
  }
}

}  // namespace

std::string VersionString(const base::Environment& env) {
  return VersionFrom(env, kBuildStamp.version);
}

std::string VersionFrom(const base::Environment& env, std::string_view builtIn) {
  if (env.processes.VersionOverride) {
    if (auto override = env.processes.VersionOverride()) {
      std::string text = base::TrimSpace(*override);
      if (!text.empty()) return text;
    }
  }
  std::string built = base::TrimSpace(builtIn);
  if (!built.empty() && built != "dev") return built;
  if (auto wd = env.processes.Getwd(); wd && !wd->empty()) {
    std::string text = versionFileFrom(env, base::Clean(*wd));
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

}  // namespace velk::daemonclient
