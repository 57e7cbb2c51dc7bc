/*
 * Checks request signing from the server's side: a request built from its signed parts goes
 * through a validator with a fixed clock, and the tests change one part at a time to find where
 * acceptance ends. The signature comes from the test client's own CanonicalSignature, so validator
 * and client must agree on the signed text. A validator remembers nonces, so tests that send
 * several independent requests make a new one for each, while the replay tests keep one. The last
 * tests cover the target text that gets signed and the JSON of error replies.
 */
#include "httpapi/auth.hpp"

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/text.hpp"
#include "httpapi/http_client.hpp"

namespace velk::httpapi {
namespace {

const std::string kKey(32, 'k');
// The validator's clock stands still at this instant, which is also the default date of
// signedParts, so skew is exact to the nanosecond.
const base::Time kNow = *base::ParseRFC3339("2026-05-01T12:00:00Z");
const std::string kNonce = "0123456789abcdef0123456789abcdef";

// The defaults make a request that is accepted as it stands; a case names only the field it
// changes.
struct signedParts {
  std::string date = "2026-05-01T12:00:00Z";
  std::string nonce = kNonce;
  std::string method = "GET";
  std::string target = "/v1/health";
  std::string body;
};

// Signs the parts as given, so a bad date or nonce still carries a matching signature and is
// refused for its own fault. Passing `sig` replaces the signature and leaves the rest genuine.
Request makeRequest(const signedParts& p, std::optional<std::string> sig = std::nullopt) {
  Request r;
  r.method = p.method;
  r.target = p.target;
  r.body = p.body;
  r.declaredLength = p.body.size();
  // The mixed-case names and the blanks around the date are deliberate: every accepted request
  // also shows that names match in any case and values are trimmed.
  r.headers = {{"velk-date", " " + p.date + " "},
               {"VELK-NONCE", p.nonce},
               {"Authorization",
                "VELK-HMAC-SHA256 sig=" + sig.value_or(testsupport::CanonicalSignature(
                                              kKey, p.date, p.nonce, p.method, p.target, p.body))}};
  return r;
}

// Each call starts with no nonces seen, which lets the cases reuse kNonce without tripping the
// replay check. The empty durations and the 0 leave the limits to NewValidator.
std::shared_ptr<Validator> validator() {
  return *NewValidator(kKey, {}, {}, 0, [] { return kNow; });
}

TEST(Validator, RefusesWhatIsNotSignedRightAndAcceptsTheRest) {
  auto shifted = [](std::int64_t ns) {
    return base::FormatRFC3339Nano(kNow.Add(std::chrono::nanoseconds(ns)));
  };
  // In nanoseconds, so that a case can step a single nanosecond over the edge.
  const std::int64_t minute = 60'000'000'000;
  struct Case {
    std::string name;
    signedParts parts;
    base::Error want;  // empty: accepted
  };
  // The limits themselves are accepted: exactly 60 s either way and exactly 1 << 20 bytes pass,
  // one more is refused. The date with an offset is 12:00:30 UTC, 30 s ahead of the clock. Targets
  // are signed as sent, with the query and with %2F left encoded.
  const std::vector<Case> cases = {
      {"date 60 s ahead", {.date = shifted(minute)}, {}},
      {"date 60 s behind", {.date = shifted(-minute)}, {}},
      {"date 60 s and 1 ns ahead", {.date = shifted(minute + 1)}, ErrDateSkew},
      {"date 60 s and 1 ns behind", {.date = shifted(-minute - 1)}, ErrDateSkew},
      {"date with an offset", {.date = "2026-05-01T14:00:30+02:00"}, {}},
      {"date without a zone", {.date = "2026-05-01T12:00:00"}, ErrMalformedDate},
      {"nonce of 31 digits", {.nonce = kNonce.substr(1)}, ErrMalformedNonce},
      {"nonce of 33 digits", {.nonce = kNonce + "0"}, ErrMalformedNonce},
      {"nonce with g", {.nonce = "g" + kNonce.substr(1)}, ErrMalformedNonce},
      {"upper-case nonce", {.nonce = "0123456789ABCDEF0123456789ABCDEF"}, {}},
      {"query signed with the path", {.target = "/v1/audit?limit=5"}, {}},
      {"percent-encoded path as sent", {.target = "/v1/secrets/a%2Fb"}, {}},
      {"body of exactly 1 MiB", {.method = "POST", .body = std::string(1 << 20, 'x')}, {}},
      {"body of 1 MiB and 1 byte",
       {.method = "POST", .body = std::string((1 << 20) + 1, 'x')},
       ErrBodyTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = makeRequest(c.parts);
    base::Error err = validator()->Validate(r);
    if (!c.want) {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_TRUE(base::Is(err, c.want)) << err.message();
    }
  }
}

TEST(Validator, HeaderFormsAndTheirErrors) {
  struct Case {
    std::string name;
    std::string header, value;
    std::string want;
  };
  // Valid base64 of the wrong length, so the refusal comes from the byte count and not from the
  // decoding.
  const std::string sig31 = base::Base64Encode(std::string(31, 'x'));
  // Each case spoils one header of a valid request. A value that is empty or only blanks counts as
  // missing, and the scheme name, unlike header names, must match in case. A well-formed signature
  // of 32 wrong bytes gets past the parsing and fails at the comparison.
  const std::vector<Case> cases = {
      {"no date", "VELK-Date", "", "missing VELK-Date header"},
      {"no nonce", "VELK-Nonce", " ", "missing VELK-Nonce header"},
      {"no authorization", "Authorization", "", "missing Authorization header"},
      {"31-byte signature", "Authorization", "VELK-HMAC-SHA256 sig=" + sig31,
       "malformed Authorization header"},
      {"lower-case scheme", "Authorization",
       "velk-hmac-sha256 sig=" + base::Base64Encode(std::string(32, 'x')),
       "malformed Authorization header"},
      {"not base64", "Authorization", "VELK-HMAC-SHA256 sig=!!!!",
       "malformed Authorization header"},
      {"wrong signature", "Authorization",
       "VELK-HMAC-SHA256 sig=" + base::Base64Encode(std::string(32, 'x')),
       "invalid HMAC signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = makeRequest({});
    for (auto& [k, v] : r.headers) {
      // The request spells its names in mixed case, so an exact comparison would miss "velk-date"
      // and leave that header intact.
      if (base::EqualFold(k, c.header)) v = c.value;
    }
    EXPECT_EQ(validator()->Validate(r).message(), c.want);
  }
}

// Every byte of the MAC counts: a comparison that stopped early, or looked at part of it, would
// let a process without the key forge a request in a few hundred tries.
TEST(Validator, OneFlippedBitAnywhereInTheMACIsRefused) {
  const signedParts parts{.method = "POST", .target = "/v1/backup", .body = "{}"};
  const auto mac = base::Base64Decode(testsupport::CanonicalSignature(
      kKey, parts.date, parts.nonce, parts.method, parts.target, parts.body));
  ASSERT_TRUE(mac);
  ASSERT_EQ(mac->size(), 32u);
  Request genuine = makeRequest(parts);
  // The untouched MAC must pass first; otherwise the refusals below could have some other cause.
  ASSERT_FALSE(validator()->Validate(genuine));
  // The pairs cover both ends of the MAC, bytes 15 and 16 on either side of its middle, and low as
  // well as high bits.
  for (auto [byte, bit] :
       {std::pair{0, 0}, {0, 7}, {1, 3}, {15, 4}, {16, 0}, {30, 6}, {31, 0}, {31, 7}}) {
    base::Bytes forged = *mac;
    forged[static_cast<size_t>(byte)] ^= static_cast<std::uint8_t>(1u << bit);
    Request r = makeRequest(parts, base::Base64Encode(base::ByteView(forged)));
    EXPECT_TRUE(base::Is(validator()->Validate(r), ErrInvalidSignature))
        << "byte " << byte << " bit " << bit;
  }
}

TEST(Validator, DeclaredOversizeIsRefusedAsTheBodyLimit) {
  Request r = makeRequest({.method = "POST"});
  // The body itself stays empty, so only the declared length can cause the refusal.
  r.declaredLength = (1 << 20) + 1;
  EXPECT_EQ(validator()->Validate(r).message(),
            "hash request body: request body exceeds HMAC validation limit");
  // A new request puts declaredLength back to 0, leaving the flag as the sole reason.
  r = makeRequest({.method = "POST"});
  r.bodyOverLimit = true;  // a chunked body that ran past the limit
  EXPECT_TRUE(base::Is(validator()->Validate(r), ErrBodyTooLarge));
}

// One validator sees the same nonce three times. The forged request must not use it up, or anyone
// without the key could block a genuine request by sending its nonce first.
TEST(Validator, NonceIsSpentOnlyByAValidRequest) {
  auto v = validator();
  Request forged = makeRequest({}, base::Base64Encode(std::string(32, 'x')));
  EXPECT_TRUE(base::Is(v->Validate(forged), ErrInvalidSignature));
  Request good = makeRequest({});
  EXPECT_FALSE(v->Validate(good));
  Request again = makeRequest({});
  EXPECT_EQ(v->Validate(again).message(), "nonce replay detected");
}

TEST(Validator, ForgetsNoncesAfterTheirLifetime) {
  base::Time now = kNow;
  // The hour is there to keep the unchanged date acceptable while the clock moves 300 s, well past
  // the usual 60 s. The clock reads `now` by reference, so assigning to it moves the validator's
  // time.
  auto v = *NewValidator(kKey, std::chrono::hours(1), {}, 0, [&] { return now; });
  Request first = makeRequest({});
  EXPECT_FALSE(v->Validate(first));
  // The lifetime includes its end: at exactly 300 s the nonce is still a replay, one nanosecond
  // later it is free again.
  now = kNow.Add(std::chrono::seconds(300));
  Request atEdge = makeRequest({});
  EXPECT_TRUE(base::Is(v->Validate(atEdge), ErrNonceReplay));
  now = kNow.Add(std::chrono::seconds(300) + std::chrono::nanoseconds(1));
  Request after = makeRequest({});
  EXPECT_FALSE(v->Validate(after));
}

// The refusal comes when the validator is made, before there is a request to check.
TEST(Validator, EmptyKeyIsRefused) {
  EXPECT_EQ(NewValidator("", {}, {}, 0, [] { return kNow; }).error().message(),
            "httpapi: HMAC key is required");
}

TEST(Validator, SignedTarget) {
  struct Case {
    std::string target, want;
  };
  // A bare "?" is dropped and a query without a path gains "/", yet a wholly empty target stays
  // empty. A raw space becomes %20, while an escape already present is kept and not encoded twice.
  for (const Case& c : std::vector<Case>{{"/v1/audit?limit=5", "/v1/audit?limit=5"},
                                         {"/v1/audit?", "/v1/audit"},
                                         {"", ""},
                                         {"?x=1", "/?x=1"},
                                         {"/v1/items/a%2Fb/reveal", "/v1/items/a%2Fb/reveal"},
                                         {"/v1/a b", "/v1/a%20b"},
                                         // absolute form: the path part is signed
                                         {"http://localhost/v1/audit?limit=5", "/v1/audit?limit=5"},
                                         {"HTTP://127.0.0.1:8080/v1/a b", "/v1/a%20b"},
                                         {"http://localhost", "/"},
                                         {"http://localhost?x=1", "/?x=1"}}) {
    Request r;
    r.target = c.target;
    EXPECT_EQ(requestTarget(r), c.want) << c.target;
  }
}

// The public form takes no detail from its caller: it fills in the status text, here
// "Unauthorized", and passes even a blank title through unchanged.
TEST(Envelope, PublicEnvelopeNeverCarriesTheCause) {
  Response w;
  WritePublicErrorEnvelope(w, 401, "unauthorized", "  ");
  EXPECT_EQ(w.status, 401);
  EXPECT_EQ(w.header("content-type"), "application/json");
  EXPECT_EQ(w.body,
            "{\"_schema\":\"v1\",\"error\":{\"code\":\"unauthorized\",\"detail\":\"Unauthorized\","
            "\"title\":\"  \"}}\n");
  WriteErrorEnvelope(w, 400, "bad_request", "Bad <request>", "a & b");
  EXPECT_EQ(w.body,
            "{\"_schema\":\"v1\",\"error\":{\"code\":\"bad_request\",\"detail\":\"a \\u0026 b\","
            "\"title\":\"Bad \\u003crequest\\u003e\"}}\n");
}

}  // namespace
}  // namespace velk::httpapi
