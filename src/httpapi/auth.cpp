/*
 * Builds the text that is signed for a request and checks received requests against it.
 * `SignRequest` and `Validator::Validate` both go through `signedText`, so signer and checker
 * agree on the layout. `Validate` reads the headers first, then hashes the body, compares the
 * signatures and hands the nonce to the cache last. The cache is the only state that changes
 * between requests and has its own mutex, which is why a const `Validate` can serve several
 * connections.
 */
#include "httpapi/auth.hpp"

#include "base/text.hpp"
#include "base/thread_annotations.hpp"

namespace velk::httpapi {
namespace {

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

base::Result<base::Bytes> parseAuthorizationHeader(std::string_view value) {
  if (!base::HasPrefix(value, kAuthorizationPrefix)) {
    return base::Fail(ErrMalformedAuthorization);
  }
  const std::string sig = base::TrimSpace(value.substr(kAuthorizationPrefix.size()));
  if (sig.empty()) return base::Fail(ErrMalformedAuthorization);
  auto decoded = base::Base64Decode(sig);
  // 32 bytes is the size of an HMAC-SHA256 result, so the later comparison gets two values of
  // equal length. Bad base64 and a wrong length give the same error.
  if (!decoded || decoded->size() != 32) return base::Fail(ErrMalformedAuthorization);
  return std::move(*decoded);
}

// The order and the line feeds are part of the protocol: changing either breaks every existing
// client. No line feed follows the body hash.
std::string signedText(std::string_view date, std::string_view nonce, std::string_view method,
                       std::string_view target, std::string_view bodyHash) {
  std::string text;
  for (std::string_view line : {date, nonce, method, target}) {
    text.append(line);
    text.push_back('\n');
  }
  text.append(bodyHash);
  return text;
}

}  // namespace

base::Error nonceCache::remember(const std::string& nonce) {
  // Pruning, lookup and insertion happen under one lock, so of two simultaneous requests with the
  // same nonce only one can pass.
  base::MutexLock lock(mu_);
  const base::Time now = now_();
  const base::Time cutoff = now.Add(-ttl_);
  // The comparison is strict: with a lifetime of 300 s, a nonce stored at second 0 is still
  // refused at second 300 and dropped after that. A replay does not renew the stored time.
  std::erase_if(entries_, [&](const auto& e) { return e.second.Before(cutoff); });
  if (entries_.contains(nonce)) return ErrNonceReplay;
  entries_.emplace(nonce, now);
  return {};
}

// `now` is moved into `now_`, and the cache is then built from `now_`. This relies on `nonces_`
// being declared after `now_` in the class, because members are initialised in declaration order.
Validator::Validator(base::ByteView key, base::Duration skew, base::Duration nonceTTL,
                     std::int64_t maxBody, Clock now)
    : key_(key.data(), key.size()),
      allowedDateSkew_(skew),
      maxBodyBytes_(maxBody),
      now_(std::move(now)),
      nonces_(std::make_unique<nonceCache>(nonceTTL, now_)) {}

base::Result<std::shared_ptr<Validator>> NewValidator(base::ByteView key,
                                                      base::Duration allowedDateSkew,
                                                      base::Duration nonceTTL,
                                                      std::int64_t maxBodyBytes, Clock now) {
  if (key.size() == 0) return base::Fail(base::Error::New("httpapi: HMAC key is required"));
  if (allowedDateSkew.count() <= 0) allowedDateSkew = kDefaultDateSkew;
  // The lifetime must cover the whole time a signed date stays acceptable, which is twice the
  // skew. The defaults do: a date 60 s ahead is accepted for 120 s, against 300 s of memory.
  if (nonceTTL.count() <= 0) nonceTTL = kDefaultNonceTTL;
  if (maxBodyBytes <= 0) maxBodyBytes = kDefaultMaxBodyBytes;
  // The constructor is private and open to this friend only, so `std::make_shared` could not call
  // it.
  return std::shared_ptr<Validator>(
      new Validator(key, allowedDateSkew, nonceTTL, maxBodyBytes, std::move(now)));
}

std::string requestTarget(const Request& r) {
  if (r.target.empty()) return "";
  std::string target = r.escapedPath();
  if (target.empty()) target.push_back('/');
  if (const std::string query = r.rawQuery(); !query.empty()) target += "?" + query;
  return target;
}

base::Result<std::string> requestBodyHash(const Request& r, std::int64_t limit) {
  if (limit <= 0) limit = kDefaultMaxBodyBytes;
  const auto max = static_cast<std::uint64_t>(limit);
  // `limit` is positive by now, so the cast keeps its value. A body of exactly `max` bytes is
  // accepted. The declared length alone is enough to refuse a request, whatever was actually read.
  if ((r.declaredLength && *r.declaredLength > max) || r.bodyOverLimit || r.body.size() > max) {
    return base::Fail(ErrBodyTooLarge);
  }
  return base::Sha256Hex(r.body);
}

std::string SignRequest(base::ByteView key, std::string_view date, std::string_view nonce,
                        std::string_view method, std::string_view target,
                        std::string_view bodyHash) {
  const base::Digest256 mac =
      base::HmacSha256(key, signedText(date, nonce, method, target, bodyHash));
  return base::Base64Encode(base::ByteView(mac.data(), mac.size()));
}

base::Error Validator::Validate(Request& r) const {
  const std::string date = base::TrimSpace(r.header("VELK-Date"));
  if (date.empty()) return ErrMissingDate;
  auto when = base::ParseRFC3339(date);
  if (!when) return ErrMalformedDate;
  // Positive when the request is dated ahead of this clock. Both bounds are inclusive, so exactly
  // 60 s off passes with the default.
  const base::Duration skew = when->Sub(now_());
  if (skew < -allowedDateSkew_ || skew > allowedDateSkew_) return ErrDateSkew;

  const std::string nonce = base::TrimSpace(r.header("VELK-Nonce"));
  if (nonce.empty()) return ErrMissingNonce;
  if (nonce.size() != 32 || !std::all_of(nonce.begin(), nonce.end(), isHexDigit)) {
    return ErrMalformedNonce;
  }

  const std::string authorization = base::TrimSpace(r.header("Authorization"));
  if (authorization.empty()) return ErrMissingAuthorization;
  auto given = parseAuthorizationHeader(authorization);
  if (!given) return given.error();

  auto bodyHash = requestBodyHash(r, maxBodyBytes_);
  if (!bodyHash) return base::Errorf(bodyHash.error(), "hash request body: {}", bodyHash.error());

  const base::Digest256 want =
      base::HmacSha256(key_.view(), signedText(date, nonce, r.method, requestTarget(r), *bodyHash));
  // The time taken does not depend on where the values differ, so it tells a caller nothing about
  // how much of a guessed signature was right.
  if (!base::ConstantTimeEqual(base::ByteView(want.data(), want.size()),
                               base::ByteView(given->data(), given->size()))) {
    return ErrInvalidSignature;
  }
  return nonces_->remember(nonce);
}

}  // namespace velk::httpapi
