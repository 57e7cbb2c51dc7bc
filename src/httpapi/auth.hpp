// Request signing and replay protection of the local HTTP API.
//
// Every request carries three headers: VELK-Date (RFC 3339), VELK-Nonce (32 hexadecimal
// digits) and Authorization ("VELK-HMAC-SHA256 sig=" and the base64 of an HMAC-SHA256). The
// signed text is five lines joined by a line feed: the date and the nonce as sent (trimmed),
// the method, the target (escaped path, "?" and the raw query when there is one) and the
// lower-case hex SHA-256 of the body. A request is accepted within 60 seconds of the clock
// either way, and each nonce once within 300 seconds; a nonce is remembered only after its
// signature matched, so a refused request leaves no trace.
//
// A `Validator` is shared by every connection of a server: its settings are fixed at
// construction and its nonce cache serialises itself.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/crypto.hpp"
#include "base/error.hpp"
#include "base/thread_annotations.hpp"
#include "base/time.hpp"
#include "httpapi/http.hpp"

namespace velk::httpapi {

inline const base::Error ErrMissingDate = base::Error::Sentinel("missing VELK-Date header");
inline const base::Error ErrMalformedDate = base::Error::Sentinel("malformed VELK-Date header");
inline const base::Error ErrDateSkew = base::Error::Sentinel("request date skew exceeds limit");
inline const base::Error ErrMissingNonce = base::Error::Sentinel("missing VELK-Nonce header");
inline const base::Error ErrMalformedNonce = base::Error::Sentinel("malformed VELK-Nonce header");
inline const base::Error ErrMissingAuthorization =
    base::Error::Sentinel("missing Authorization header");
inline const base::Error ErrMalformedAuthorization =
    base::Error::Sentinel("malformed Authorization header");
inline const base::Error ErrBodyTooLarge =
    base::Error::Sentinel("request body exceeds HMAC validation limit");
inline const base::Error ErrInvalidSignature = base::Error::Sentinel("invalid HMAC signature");
inline const base::Error ErrNonceReplay = base::Error::Sentinel("nonce replay detected");

inline constexpr base::Duration kDefaultDateSkew = std::chrono::seconds(60);
inline constexpr base::Duration kDefaultNonceTTL = std::chrono::seconds(300);
inline constexpr std::int64_t kDefaultMaxBodyBytes = 1 << 20;
inline constexpr std::string_view kAuthorizationPrefix = "VELK-HMAC-SHA256 sig=";

using Clock = std::function<base::Time()>;

// Nonces seen within their lifetime; pruned on every `remember`.
class nonceCache {
 public:
  nonceCache(base::Duration ttl, Clock now) : ttl_(ttl), now_(std::move(now)) {}
  // Records `nonce`, or fails with `ErrNonceReplay` when it is still remembered.
  base::Error remember(const std::string& nonce);

 private:
  base::Mutex mu_;
  base::Duration ttl_;
  Clock now_;
  std::map<std::string, base::Time, std::less<>> entries_ GUARDED_BY(mu_);
};

class Validator {
 public:
  // Checks `r` in the order date, skew, nonce, Authorization, body, signature, nonce replay;
  // the first failure is returned (the body errors wrapped as "hash request body: ...").
  base::Error Validate(Request& r) const;

  std::int64_t maxBodyBytes() const { return maxBodyBytes_; }

 private:
  friend base::Result<std::shared_ptr<Validator>> NewValidator(base::ByteView, base::Duration,
                                                               base::Duration, std::int64_t, Clock);
  Validator(base::ByteView key, base::Duration skew, base::Duration nonceTTL, std::int64_t maxBody,
            Clock now);

  base::SecureBytes key_;
  base::Duration allowedDateSkew_;
  std::int64_t maxBodyBytes_;
  Clock now_;
  std::unique_ptr<nonceCache> nonces_;
};

// A validator with a private copy of `key`. Zero or negative settings take their defaults
// (60 s, 300 s, 1 MiB); `now` is the clock requests are judged on (the environment's). Errors:
// "httpapi: HMAC key is required" for an empty key.
base::Result<std::shared_ptr<Validator>> NewValidator(base::ByteView key,
                                                      base::Duration allowedDateSkew,
                                                      base::Duration nonceTTL,
                                                      std::int64_t maxBodyBytes, Clock now);

// The signed target of `r`: the escaped path ("/" when empty), then "?" and the raw query
// when that is not empty; "" for an empty target.
std::string requestTarget(const Request& r);
// The lower-case hex SHA-256 of the body, or the body-limit error.
base::Result<std::string> requestBodyHash(const Request& r, std::int64_t limit);
// The base64 HMAC-SHA256 over the five signed lines; what a client puts after "sig=".
std::string SignRequest(base::ByteView key, std::string_view date, std::string_view nonce,
                        std::string_view method, std::string_view target,
                        std::string_view bodyHash);

}  // namespace velk::httpapi
