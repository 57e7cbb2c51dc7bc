// The repairs of `velk doctor --fix`.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/doctorops/doctor.hpp"
#include "base/fd.hpp"
#include "base/fs.hpp"
#include "base/proc.hpp"
#include "paths/paths.hpp"

namespace velk::app::doctorops {
namespace {

// Whether a connection to the unix socket at `path` is refused: a socket file left behind by a
// daemon that is gone. Any other outcome (accepted, too long a path, no permission) is not.
bool nothingListensOn(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof(addr.sun_path)) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  int rc = 0;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  } while (rc != 0 && errno == EINTR);
  return rc != 0 && errno == ECONNREFUSED;
}

// Records one attempt and its outcome.
void recordFix(doctorReport& report, const std::string& name, const base::Error& err,
               const std::string& success) {
  report.FixesAttempted.push_back(name);
  if (err) {
    report.FixesFailed.push_back(name + ": " + err.message());
  } else {
    report.FixesSucceeded.push_back(success);
  }
}

}  // namespace

base::Result<int> removeStaleDaemonSocket(std::string_view socketPath) {
  const std::string path(socketPath);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return 0;
    return base::Fail(base::PathError("lstat", path, errno));
  }
  if (!S_ISSOCK(st.st_mode) || !nothingListensOn(path)) return 0;
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return 0;
    return base::Fail(base::PathError("remove", path, errno));
  }
  return 1;
}

void applyDoctorFixes(const base::Context& ctx, const base::Environment& env, doctorReport& report,
                      const cli::starterPtr& st, const doctorProbes& probes) {
  const std::string home = env.processes.Getenv("VELK_HOME").value_or("");
  if (home.empty()) {
    recordFix(report, "tighten_velk_home_perms", base::NewError("VELK_HOME unset"), "");
  } else {
    const base::Error chmodErr = env.files.Chmod(home, 0700);
    recordFix(report, "tighten_velk_home_perms", chmodErr, "tighten_velk_home_perms");

    // Only the home's own daemon socket, found by the path layout, is ever a candidate.
    base::Error socketErr;
    int removed = 0;
    auto resolved = paths::Resolve(env);
    if (!resolved) {
      socketErr = resolved.error();
    } else if (auto n =
                   removeStaleDaemonSocket(base::JoinPath(resolved->RuntimeDir, "daemon.sock"));
               !n) {
      socketErr = n.error();
    } else {
      removed = *n;
    }
    recordFix(report, "remove_stale_sockets", socketErr,
              "remove_stale_sockets:" + std::to_string(removed));
  }

  if (st && !report.DaemonRunning) {
    base::Error startErr = st->EnsureDaemon(ctx);
    recordFix(report, "start_daemon", startErr, "start_daemon");
    if (!startErr) {
      doctorStatusProbe status = probes.RuntimeStatus(ctx, st);
      if (status.Running) {
        report.DaemonRunning = true;
        report.AuditDegraded = status.Status.AuditDegraded;
        report.ProcessIdentityDegraded = status.Status.ProcessIdentityDegraded;
        report.DaemonDetail = "daemon is running";
      }
    }
  }
}

}  // namespace velk::app::doctorops
