/*
 * Checks how the addresses of a release's files are built, which keys and signatures are accepted,
 * and what the downloader agrees to fetch. Trust runs in two steps: a root key vouches for the
 * KEYS file, and a key listed there vouches for the tarball. Those tests work on strings in
 * memory, while the download tests use a local TLS server that records its requests. Where a
 * message is checked it is compared in full, so rewording one breaks a test.
 */
#include "release/artifacts.hpp"

#include <gtest/gtest.h>

#include "https/client.hpp"
#include "support/release_fixture.hpp"
#include "support/support.hpp"
#include "support/tls_server.hpp"

namespace velk::release {
namespace {

using testing::seedOf;
using testing::sign;
using testing::SignedRelease;
using testsupport::HttpReply;
using testsupport::HttpRequest;
using testsupport::TempDir;
using testsupport::TLSServer;

std::string hexOf(const base::Bytes& b) { return base::HexEncode(base::ByteView(b)); }

TEST(ReleaseArtifacts, AddressesDoNotDependOnSlashOrLeadingV) {
  const std::string dir = "https://r.example/dl/v1.4.0/";
  // Two bases times two versions give four spellings of one release, and each must yield the same
  // four addresses.
  for (const char* base : {"https://r.example/dl", "https://r.example/dl/"}) {
    for (const char* version : {"1.4.0", "v1.4.0"}) {
      ArtifactAddresses a = ArtifactURLs(base, version, "linux", "amd64");
      EXPECT_EQ(a.Tarball, dir + "velk-v1.4.0-linux-amd64.tar.gz");
      EXPECT_EQ(a.TarballSig, dir + "velk-v1.4.0-linux-amd64.tar.gz.sig");
      EXPECT_EQ(a.KEYS, dir + "KEYS-v1.4.0");
      EXPECT_EQ(a.KEYSSig, dir + "KEYS-v1.4.0.sig");
    }
  }
  // Just one trailing slash is absorbed: the base ends in two, one is dropped and the separator
  // puts one back, so the double slash stays.
  EXPECT_EQ(ArtifactURLs("https://r.example//", "1.0.0", "linux", "amd64").KEYS,
            "https://r.example//v1.0.0/KEYS-v1.0.0");
}

TEST(ReleaseArtifacts, PinnedKeysSkipWhatIsNotA32ByteHexKey) {
  const std::string good = std::string(64, 'a');
  BuildSettings settings;
  // Split at commas this gives five items: a blank, a good key, two letters that are not hex, 62
  // digits (31 bytes) and the good key again. Three are dropped without an error and the repeat is
  // kept, which makes 2.
  settings.PublicKeys = " , " + good + ", zz, " + std::string(62, 'b') + "," + good;
  EXPECT_EQ(PinnedPublicKeys(settings).size(), 2u);
  settings.PublicKeys = "  ";
  EXPECT_TRUE(PinnedPublicKeys(settings).empty());
}

TEST(ReleaseArtifacts, KEYSFileIsBelievedOnlyWhenARootSignedIt) {
  SignedRelease rel("1.0.0");
  auto keys = VerifyKEYS(rel.keys, rel.keysSig, rel.roots());
  ASSERT_TRUE(keys) << keys.error().message();
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ(hexOf((*keys)[0]), hexOf(testing::publicOf(rel.releaseSeed)));

  struct Case {
    const char* name;
    std::string file;
    std::string sig;
    std::vector<base::Bytes> roots;
    const char* want;
  };
  const base::Bytes stranger = seedOf(9);
  const std::string comments = "# nothing\n\n   # still nothing\r\n";
  const std::string shortKey = "# one\n\n" + std::string(62, 'a') + "\n";
  // A signature of the wrong length adds its byte count to the message, while a 64-byte one that
  // fails to verify gets the bare text. The changed file gains just a newline, so the signature
  // must cover the raw bytes and not the parsed keys. The last two files are signed by the real
  // root, since otherwise they would be refused before their content is parsed.
  const std::vector<Case> cases = {
      {"no roots",
       rel.keys,
       rel.keysSig,
       {},
       "binary has no embedded release keys; upgrade disabled"},
      {"63 bytes", rel.keys, rel.keysSig.substr(0, 63), rel.roots(),
       "KEYS file is not signed by any embedded trust root: signature must be 64 bytes, got 63"},
      {"65 bytes", rel.keys, rel.keysSig + "x", rel.roots(),
       "KEYS file is not signed by any embedded trust root: signature must be 64 bytes, got 65"},
      {"unknown signer", rel.keys, sign(stranger, rel.keys), rel.roots(),
       "KEYS file is not signed by any embedded trust root"},
      {"changed file", rel.keys + "\n", rel.keysSig, rel.roots(),
       "KEYS file is not signed by any embedded trust root"},
      {"only comments", comments, sign(rel.rootSeed, comments), rel.roots(),
       "KEYS file is malformed: file lists no keys"},
      {"31-byte key", shortKey, sign(rel.rootSeed, shortKey), rel.roots(),
       "KEYS file is malformed: line 3: key must be 32 bytes, got 31"},
  };
  for (const Case& c : cases) {
    auto res = VerifyKEYS(c.file, c.sig, c.roots);
    ASSERT_FALSE(res) << c.name;
    EXPECT_EQ(res.error().message(), c.want) << c.name;
  }
}

TEST(ReleaseArtifacts, TarballSignerIsTheFirstListedKeyThatVerifies) {
  const base::Bytes a = seedOf(3), b = seedOf(4);
  const std::string tarball = "tarball bytes";
  const std::string sig = sign(b, tarball);
  // The first key does not match, so the search has to go on to the second. Listing b twice must
  // not disturb the result, which is the signer's public key in hex.
  auto signer = VerifyTarball(tarball, sig,
                              {testing::publicOf(a), testing::publicOf(b), testing::publicOf(b)});
  ASSERT_TRUE(signer);
  EXPECT_EQ(*signer, hexOf(testing::publicOf(b)));

  auto unsigned_ = VerifyTarball(tarball, sign(a, tarball), {testing::publicOf(b)});
  ASSERT_FALSE(unsigned_);
  EXPECT_EQ(unsigned_.error().message(),
            "tarball is not signed by any key in the verified KEYS file");
  auto shortSig = VerifyTarball(tarball, sig.substr(1), {testing::publicOf(b)});
  ASSERT_FALSE(shortSig);
  EXPECT_EQ(shortSig.error().message(),
            "tarball is not signed by any key in the verified KEYS file: signature must be 64 "
            "bytes, got 63");
}

// Runs a TLS server that answers for two host names, of which just releases.velk.test is pinned.
// The mirror is routed to the same server, so a request that wrongly went there would arrive and
// be recorded.
class ReleaseDownloadTest : public ::testing::Test {
 protected:
  static const testsupport::TestPKI& pki() {
    // Function statics are made on the first call and then shared, so the certificates are
    // generated once. The directory is static as well because they are made in it and each test's
    // server uses them.
    static TempDir dir("velk-release-pki");
    static testsupport::TestPKI made;
    static bool ok =
        testsupport::TestPKI::Make(made, dir.path(), {"releases.velk.test", "mirror.velk.test"});
    (void)ok;
    return made;
  }

  // The server's callback looks up handler_ for each request, so a test can assign a new handler
  // while the server is running.
  ReleaseDownloadTest()
      : server_(pki(), [this](const HttpRequest& req) { return handler_(req); }),
        settings_{.PinnedHost = "releases.velk.test",
                  .Routing = https::TestRouting{pki().caFile(),
                                                {server_.connectTo("releases.velk.test"),
                                                 server_.connectTo("mirror.velk.test")}}} {}

  // Declared ahead of server_, so it exists before the server can call it and is destroyed after
  // the server. The default body is ten bytes long, which the size cap test counts on.
  std::function<HttpReply(const HttpRequest&)> handler_ = [](const HttpRequest&) {
    return HttpReply{200, "OK", {}, "0123456789", false};
  };
  TLSServer server_;
  BuildSettings settings_;
};

TEST_F(ReleaseDownloadTest, RefusesAddressesOffThePinnedHostBeforeAnyRequest) {
  struct Case {
    const char* url;
    const char* want;
  };
  // The host is compared together with its port, so even the default :443 written out is refused.
  for (const Case& c : std::vector<Case>{
           {"http://releases.velk.test/a",
            "artifact URL is not on the pinned release host: \"http://releases.velk.test/a\" must "
            "be https"},
           {"https://mirror.velk.test/a",
            "artifact URL is not on the pinned release host: \"https://mirror.velk.test/a\" is on "
            "\"mirror.velk.test\", expected \"releases.velk.test\""},
           {"https://releases.velk.test:443/a",
            "artifact URL is not on the pinned release host: \"https://releases.velk.test:443/a\" "
            "is on \"releases.velk.test:443\", expected \"releases.velk.test\""},
       }) {
    auto res = DefaultHTTPGet(base::Background(), c.url, 100, settings_);
    ASSERT_FALSE(res) << c.url;
    EXPECT_EQ(res.error().message(), c.want);
    EXPECT_TRUE(base::Is(res.error(), ErrUntrustedArtifactURL));
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ReleaseDownloadTest, StatusAndSizeCapDecide) {
  // The cap is inclusive: the ten-byte body passes with a cap of 10 and is refused with 9.
  auto exact = DefaultHTTPGet(base::Background(), "https://releases.velk.test/f", 10, settings_);
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(*exact, "0123456789");
  EXPECT_EQ(server_.requests()[0].headers.at("user-agent"), "velk-upgrade");
  auto over = DefaultHTTPGet(base::Background(), "https://releases.velk.test/f", 9, settings_);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "artifact exceeds 9 byte cap");

  handler_ = [](const HttpRequest&) { return HttpReply{404, "Not Found", {}, "", false}; };
  auto missing = DefaultHTTPGet(base::Background(), "https://releases.velk.test/f", 10, settings_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "http get https://releases.velk.test/f: status 404");
}

TEST_F(ReleaseDownloadTest, RedirectsAreFollowedOnlyOnThePinnedHost) {
  handler_ = [](const HttpRequest& req) {
    if (req.target == "/moved") return HttpReply{302, "Found", {{"Location", "/final"}}, "", false};
    if (req.target == "/away") {
      return HttpReply{302, "Found", {{"Location", "https://mirror.velk.test/final"}}, "", false};
    }
    if (req.target == "/plain") {
      return HttpReply{301, "Moved", {{"Location", "http://releases.velk.test/final"}}, "", false};
    }
    return HttpReply{200, "OK", {}, "payload", false};
  };
  auto moved =
      DefaultHTTPGet(base::Background(), "https://releases.velk.test/moved", 100, settings_);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(*moved, "payload");

  auto away = DefaultHTTPGet(base::Background(), "https://releases.velk.test/away", 100, settings_);
  ASSERT_FALSE(away);
  EXPECT_EQ(away.error().message(),
            "http get https://releases.velk.test/away: artifact URL is not on the pinned release "
            "host: \"https://mirror.velk.test/final\" is on \"mirror.velk.test\", expected "
            "\"releases.velk.test\"");
  auto plain =
      DefaultHTTPGet(base::Background(), "https://releases.velk.test/plain", 100, settings_);
  ASSERT_FALSE(plain);
  EXPECT_TRUE(base::Is(plain.error(), ErrUntrustedArtifactURL)) << plain.error().message();
  for (const HttpRequest& r : server_.requests())
    EXPECT_NE(r.headers.at("host"), "mirror.velk.test");
  // /moved, /final, /away and /plain make four; a fifth would mean that the target of a refused
  // redirect had been fetched.
  EXPECT_EQ(server_.requests().size(), 4u);
}

}  // namespace
}  // namespace velk::release
