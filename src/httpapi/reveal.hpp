// Reveal requests and caller attestation.
//
// A reveal request is a POST to /v1/secrets/<ref>/reveal, /v1/items/<ref>/reveal/inline or
// /v1/items/<ref>/reveal/clipboard (the path in its escaped form). Reveal requests pass the
// attestation gate, which asks the platform whether the calling process is the signed
// companion application; this platform cannot tell and answers "attestation unavailable".
// Stateless; safe from several threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "httpapi/http.hpp"

namespace velk::httpapi {

inline const base::Error ErrAttestationUnavailable =
    base::Error::Sentinel("attestation unavailable");
inline const base::Error ErrAttestationRejected = base::Error::Sentinel("attestation rejected");

struct RevealRef {
  std::string ref;
  bool isReveal = false;
  base::Error err;  // "secret id is required" for an empty reference or one holding "/"
};
RevealRef RevealSecretRef(const Request& r);
bool IsRevealRequest(const Request& r);
bool isClipboardRevealRequest(const Request& r);

// Clipboard reveals pass when attestation is unavailable (a build policy).
inline constexpr bool allowClipboardRevealWithoutAttestation = true;

// The peer process id of a unix-socket request, else "attestation rejected: trusted peer pid
// is unavailable".
base::Result<std::uint32_t> PeerPIDFromContext(const Request& r);
bool IsUnixTransport(const Request& r);

class Attestor {
 public:
  virtual ~Attestor() = default;
  virtual base::Error VerifyPID(std::int64_t pid) const = 0;
};

// An attestor for a code-signing requirement; this platform answers every positive pid with
// `ErrAttestationUnavailable`.
class DesignatedRequirementAttestor final : public Attestor {
 public:
  explicit DesignatedRequirementAttestor(std::string requirement)
      : requirement_(std::move(requirement)) {}
  base::Error VerifyPID(std::int64_t pid) const override;

 private:
  std::string requirement_;
};

// Errors: "httpapi: designated requirement is required".
base::Result<std::shared_ptr<Attestor>> NewDesignatedRequirementAttestor(std::string requirement);
// The companion application's requirement for `teamID`. Errors: "httpapi: team id is required".
base::Result<std::string> VELKAppDesignatedRequirement(std::string_view teamID);

// Called with the request and the reason of every refusal by the gates.
using AttestationRecorder = std::function<void(const Request&, const base::Error&)>;

// Passes every request that is no reveal request; a reveal request passes only when the
// attestor verifies its peer process id (or, for a clipboard reveal, when attestation is
// unavailable). A refusal is recorded and answered with the plain-text 403 "Forbidden".
Handler RevealAttestationMiddlewareWithAudit(
    Handler next, std::shared_ptr<Attestor> attestor,
    std::function<base::Result<std::uint32_t>(const Request&)> peerPID,
    AttestationRecorder recorder);

}  // namespace velk::httpapi
