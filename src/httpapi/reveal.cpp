/*
 * Decides which requests ask for a secret in the clear and holds them back until the calling
 * process has been attested. One path parser feeds both the reference lookup and the yes/no test,
 * so the gate and a caller that needs the reference agree on what counts as a reveal. The gate
 * runs the peer lookup, then the attestor, then the wrapped handler, and any failure on the way
 * ends in the same bare 403; the reason goes only to the recorder.
 */
#include "httpapi/reveal.hpp"

#include "base/json.hpp"
#include "base/text.hpp"

namespace velk::httpapi {
namespace {

struct revealForm {
  std::string_view prefix, suffix;
};
constexpr revealForm kRevealForms[] = {{"/v1/secrets/", "/reveal"},
                                       {"/v1/items/", "/reveal/inline"},
                                       {"/v1/items/", "/reveal/clipboard"}};

void forbiddenPlain(Response& w) {
  w.status = 403;
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.body = "Forbidden\n";
}

}  // namespace

RevealRef RevealSecretRef(const Request& r) {
  if (r.method != "POST") return {};
  const std::string path = r.escapedPath();
  for (const revealForm& form : kRevealForms) {
    // The length test stops prefix and suffix from sharing a slash: "/v1/secrets/reveal" has 18
    // characters but needs 12 + 7 = 19, and the subtraction below would wrap around.
    if (!base::HasPrefix(path, form.prefix) || !base::HasSuffix(path, form.suffix) ||
        path.size() < form.prefix.size() + form.suffix.size()) {
      continue;
    }
    const std::string_view middle = std::string_view(path).substr(
        form.prefix.size(), path.size() - form.prefix.size() - form.suffix.size());
    // Decoding comes after the match, so "a%2Fb" is cut out as one piece, becomes "a/b" and is
    // refused below. A failed decode counts as empty.
    const std::string ref = base::TrimSpace(PathUnescape(middle).value_or(""));
    if (ref.empty() || ref.find('/') != std::string::npos) {
      // Still marked as a reveal, so a malformed reference meets the gate too.
      return {"", true, base::Error::New("secret id is required")};
    }
    return {ref, true, {}};
  }
  return {};
}

bool IsRevealRequest(const Request& r) { return RevealSecretRef(r).isReveal; }

// Looks at the ending alone; the gate calls it only after `IsRevealRequest` has settled method and
// prefix.
bool isClipboardRevealRequest(const Request& r) {
  return base::HasSuffix(r.escapedPath(), "/reveal/clipboard");
}

bool IsUnixTransport(const Request& r) { return r.unixTransport; }

base::Result<std::uint32_t> PeerPIDFromContext(const Request& r) {
  if (r.peerPID > 0) return r.peerPID;
  return base::Fail(base::Errorf(ErrAttestationRejected, "{}: trusted peer pid is unavailable",
                                 ErrAttestationRejected));
}

base::Error DesignatedRequirementAttestor::VerifyPID(std::int64_t pid) const {
  // The constructor accepts any string, so the check is repeated here. This error is not
  // `ErrAttestationUnavailable`, so the clipboard exception does not cover it.
  if (base::TrimSpace(requirement_).empty()) {
    return base::Error::New("httpapi: designated requirement is required");
  }
  if (pid <= 0) {
    return base::Errorf(ErrAttestationRejected, "{}: pid must be positive", ErrAttestationRejected);
  }
  return ErrAttestationUnavailable;
}

base::Result<std::shared_ptr<Attestor>> NewDesignatedRequirementAttestor(std::string requirement) {
  if (base::TrimSpace(requirement).empty()) {
    return base::Fail(base::Error::New("httpapi: designated requirement is required"));
  }
  return std::make_shared<DesignatedRequirementAttestor>(base::TrimSpace(requirement));
}

base::Result<std::string> VELKAppDesignatedRequirement(std::string_view teamID) {
  const std::string team = base::TrimSpace(teamID);
  if (team.empty()) return base::Fail(base::Error::New("httpapi: team id is required"));
  return "anchor apple generic and identifier \"dev.velk.app\" and certificate leaf[subject.OU] "
         "= " +
         base::EncodeString(team);
}

Handler RevealAttestationMiddlewareWithAudit(
    Handler next, std::shared_ptr<Attestor> attestor,
    std::function<base::Result<std::uint32_t>(const Request&)> peerPID,
    AttestationRecorder recorder) {
  return [next = std::move(next), attestor = std::move(attestor), peerPID = std::move(peerPID),
          recorder = std::move(recorder)](Request& r, Response& w) {
    if (!IsRevealRequest(r)) {
      next(r, w);
      return;
    }
    auto refuse = [&](const base::Error& err) {
      if (recorder) recorder(r, err);
      forbiddenPlain(w);
    };
    // Returns before the clipboard exception is considered, so without an attestor or a lookup
    // clipboard reveals are refused as well.
    if (!attestor || !peerPID) {
      refuse(ErrAttestationUnavailable);
      return;
    }
    auto pid = peerPID(r);
    if (!pid) {
      refuse(pid.error());
      return;
    }
    base::Error err = attestor->VerifyPID(*pid);
    // An empty error means verified. With `DesignatedRequirementAttestor`, a valid requirement and
    // pid 4321, a clipboard reveal passes here while an inline one gets the 403.
    if (!err || (base::Is(err, ErrAttestationUnavailable) && isClipboardRevealRequest(r) &&
                 allowClipboardRevealWithoutAttestation)) {
      next(r, w);
      return;
    }
    refuse(err);
  };
}

}  // namespace velk::httpapi
