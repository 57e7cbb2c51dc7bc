// The secrets handed to the daemon on descriptor 3, and the daemon's environment scrub.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>

#include "base/proc.hpp"
#include "base/secret.hpp"
#include "base/text.hpp"
#include "base/thread_annotations.hpp"
#include "daemonclient/daemon_audit_key.hpp"
#include "daemonclient/manager.hpp"
#include "daemonclient/process_stat.hpp"
#include "store/store.hpp"

namespace velk::daemonclient {
namespace {

constexpr std::size_t kMaxSecretBlob = 65536;

}  // namespace

std::string_view handedOverValue(std::string_view value) {
  return value.substr(0, value.find('\n'));
}

base::SecretString encodeSecretEnvBlob(const std::vector<std::string>& env) {
  base::SecretString blob;
  for (std::string_view name : kDaemonSecretEnvNames) {
    const std::string prefix = std::string(name) + "=";
    for (const std::string& entry : env) {
      if (!base::HasPrefix(entry, prefix)) continue;
      const std::string_view value = handedOverValue(std::string_view(entry).substr(prefix.size()));
      blob += prefix;
      blob += value;
      blob += '\n';
      break;
    }
  }
  return blob;
}

std::map<std::string, base::SecretString> parseSecretEnvBlob(std::string_view blob) {
  std::map<std::string, base::SecretString> out;
  while (!blob.empty()) {
    const std::size_t nl = blob.find('\n');
    const std::string_view line = blob.substr(0, nl);
    blob.remove_prefix(nl == std::string_view::npos ? blob.size() : nl + 1);
    const std::size_t eq = line.find('=');
    if (eq != std::string_view::npos) {
      out.insert_or_assign(std::string(line.substr(0, eq)),
                           base::SecretString(line.substr(eq + 1)));
    }
  }
  return out;
}

void DaemonSecrets::LoadFromFD() {
  const std::string text =
      base::TrimSpace(env_.processes.Getenv("VELK_SECRET_ENV_FD").value_or(""));
  if (text.empty()) return;
  ::unsetenv("VELK_SECRET_ENV_FD");
  auto fd = parseDecimalInt(text);
  if (!fd || *fd < 0 || *fd > INT32_MAX) return;
  const int descriptor = static_cast<int>(*fd);
  if (::fcntl(descriptor, F_GETFD) < 0) return;
  base::SecretString blob;
  base::SecureBytes buf(4096);
  while (blob.size() < kMaxSecretBlob) {
    const std::size_t want = std::min(buf.size(), kMaxSecretBlob - blob.size());
    const ssize_t n = ::read(descriptor, buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(descriptor);
      return;
    }
    if (n == 0) break;
    blob.append(buf.view().substr(0, static_cast<std::size_t>(n)));
  }
  std::map<std::string, base::SecretString> values = parseSecretEnvBlob(blob.view());
  {
    base::WriterLock lock(mu_);
    values_.clear();
    for (auto& [name, value] : values) values_.insert_or_assign(name, std::move(value));
  }
  ::close(descriptor);
}

base::SecretString DaemonSecrets::Get(std::string_view name) const {
  {
    base::ReaderLock lock(mu_);
    if (auto it = values_.find(name); it != values_.end()) return it->second;
  }
  return base::SecretString(env_.processes.Getenv(name).value_or(""));
}

void DaemonSecrets::Set(std::string_view name, base::SecretString value) {
  base::WriterLock lock(mu_);
  values_.insert_or_assign(std::string(name), std::move(value));
}

// Keeps the secrets the daemon was started with (handed over, else from its environment) for
// `Get`, then removes every secret-bearing variable from the environment so that nothing the
// daemon starts inherits them.
void DaemonSecrets::ScrubEnvironment() {
  {
    base::WriterLock lock(mu_);
    for (std::string_view name : kDaemonSecretEnvNames) {
      if (values_.count(name) != 0) continue;
      if (auto value = env_.processes.Getenv(name)) {
        values_.insert_or_assign(std::string(name), base::SecretString(std::move(*value)));
      }
    }
  }
  for (std::string_view name : kDaemonScrubbedEnvNames) ::unsetenv(std::string(name).c_str());
}

base::Result<base::SecureBytes> vaultAuditKeyWithPassword(const base::Context& ctx,
                                                          const paths::Paths& paths,
                                                          std::string_view masterPassword,
                                                          const base::Environment& env) {
  auto handle = store::Store::NewForPaths(paths, env).OpenWithPassword(ctx, masterPassword);
  if (!handle) return base::Fail(handle.error());
  base::Bytes key = handle->AuditHMACKey();
  base::SecureBytes out(key.data(), key.size());
  base::SecureWipe(key.data(), key.size());
  return out;
}

namespace {

// The daemon's way to the vault's audit key: one key derivation with the password it was
// started with. A derivation that failed on a vault file is not repeated until that file
// changes (a wrong password would otherwise cost one derivation per event).
class daemonAuditKey {
 public:
  daemonAuditKey(paths::Paths paths, std::shared_ptr<const DaemonSecrets> secrets,
                 vaultAuditKeySource keyOf)
      : paths_(std::move(paths)), secrets_(std::move(secrets)), keyOf_(std::move(keyOf)) {}

  // The key, or empty when there is none to be had now.
  base::SecureBytes derive(const base::Context& ctx) {
    base::MutexLock lock(mu_);
    const base::SecretString password = secrets_->Get("VELK_MASTER_PASSWORD");
    if (password.empty()) return {};
    const std::optional<vaultFileState> before = vaultState();
    if (before && failedOn_ == before) return {};
    auto key = keyOf_(ctx, paths_, password.view(), secrets_->env());
    if (key && key->size() == 32) return std::move(*key);
    failedOn_ = vaultState();
    return {};
  }

 private:
  struct vaultFileState {
    dev_t dev = 0;
    ino_t ino = 0;
    std::int64_t size = 0;
    std::int64_t mtimeSec = 0;
    std::int64_t mtimeNsec = 0;
    friend bool operator==(const vaultFileState&, const vaultFileState&) = default;
  };
  std::optional<vaultFileState> vaultState() const {
    auto info = secrets_->env().files.Stat(paths_.StatePath);
    if (!info) return std::nullopt;
    return vaultFileState{info->dev, info->ino, info->size, info->mtime.tv_sec,
                          info->mtime.tv_nsec};
  }

  const paths::Paths paths_;
  const std::shared_ptr<const DaemonSecrets> secrets_;
  const vaultAuditKeySource keyOf_;
  base::Mutex mu_;
  std::optional<vaultFileState> failedOn_ GUARDED_BY(mu_);
};

}  // namespace

// The daemon learns the audit key from the password it was started with, so that its own
// events (sessions, leases, the lock) are keyed like the commands' from the first one on,
// although commands open their session before they open the vault. A daemon that starts
// before the vault exists (the first command of a new home starts it) asks again before each
// event until it has the key, so its events are keyed from the moment a vault it can open
// appears. The key never leaves the daemon's audit log; a wrong password or a missing vault
// leaves the log unkeyed.
void keyDaemonAuditLog(const base::Context& ctx, const paths::Paths& paths, audit::Log* log,
                       std::shared_ptr<const DaemonSecrets> secrets, vaultAuditKeySource keyOf) {
  if (log == nullptr || !secrets) return;
  auto source = std::make_shared<daemonAuditKey>(paths, std::move(secrets), std::move(keyOf));
  base::SecureBytes key = source->derive(ctx);
  if (!key.empty()) {
    log->WithKey(key);
    return;
  }
  log->WithKeySource([source] { return source->derive(base::Background()); });
}

}  // namespace velk::daemonclient
