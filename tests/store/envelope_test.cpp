// The vault file format: an independent reader, key derivation, sealing, the write sequence and
// the two read paths.
#include "store/envelope.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <set>

#include "base/crypto.hpp"
#include "base/environment.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "store/envelope_read.hpp"
#include "store/keyring.hpp"
#include "store/state.hpp"
#include "store/store.hpp"
#include "vault_fixture.hpp"

namespace velk::store {
namespace {

using testing::kPassword;
using testing::PutScratch;
using testing::Scratch;
using testing::VaultTest;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask keeps the permission bits along with set-user-id, set-group-id and sticky, and drops
  // the file type, so a plain private file compares equal to 0600.
  return st.st_mode & 07777;
}

// Lists the member names in the order they stand in the text. ordered_json is needed for this, as
// nlohmann's default json type sorts its keys.
std::vector<std::string> Keys(const nlohmann::ordered_json& obj) {
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Reads a vault file knowing only its documented format: Argon2id over the password with the
// header's parameters, AES-256-GCM open of "password_wrap", then of "data".
std::string IndependentRead(const std::string& fileBytes, const std::string& password) {
  auto env = nlohmann::ordered_json::parse(fileBytes);
  const auto& h = env["header"];
  const auto& kdf = h["kdf"];
  auto salt = base::Base64Decode(kdf["salt"].get<std::string>());
  EXPECT_TRUE(salt.has_value());
  // All parameters are taken from the header rather than written in here, so the reader proves
  // that the file alone, together with the password, is enough to find the key.
  auto key =
      base::Argon2id(password, *salt, kdf["time"].get<uint32_t>(), kdf["memory"].get<uint32_t>(),
                     kdf["parallelism"].get<uint32_t>(), kdf["key_length"].get<uint32_t>());
  EXPECT_TRUE(key.has_value());
  // The format keeps nonce and ciphertext as two base64 strings, while AesGcmOpen expects one
  // buffer with the nonce in front. The lambda decodes both and joins them in that order. A failed
  // open marks the test and gives an empty string.
  auto open = [](base::ByteView k, const nlohmann::ordered_json& blob) {
    auto nonce = base::Base64Decode(blob["nonce"].get<std::string>());
    auto ct = base::Base64Decode(blob["ciphertext"].get<std::string>());
    EXPECT_TRUE(nonce && ct);
    base::Bytes sealed = *nonce;
    sealed.insert(sealed.end(), ct->begin(), ct->end());
    auto plain = base::AesGcmOpen(k, sealed);
    EXPECT_TRUE(plain.has_value());
    return plain ? plain->str() : std::string();
  };
  // There are two layers: the password key opens only the wrap, and the 32 bytes found there are
  // the key for the data. The state is therefore not sealed under the password key itself.
  std::string vaultKey = open(*key, h["password_wrap"]);
  EXPECT_EQ(vaultKey.size(), 32u);
  return open(vaultKey, env["data"]);
}

class EnvelopeTest : public VaultTest {};

TEST_F(EnvelopeTest, IndependentReaderFindsTheStateWithTheRealDerivation) {
  // The written spec itself, not the cheap one the fixture installs.
  env_.passwordHashing = base::Environment::System().passwordHashing;
  // Init is called directly instead of InitAndOpen, so the bytes read next come from the first
  // write and nothing else.
  ASSERT_FALSE(store_.Init(base::Background(), kPassword));
  std::string bytes = ReadVault();

  EXPECT_EQ(ModeOf(paths_.StatePath), 0600u);
  EXPECT_EQ(ModeOf(paths_.HomeDir), 0700u);
  EXPECT_NE(bytes.back(), '\n');
  // Parsing and indenting again must give back the same bytes, which pins the layout without
  // spelling out the random parts.
  auto env = nlohmann::ordered_json::parse(bytes);
  // Two-space indentation, members in the written order.
  EXPECT_EQ(base::EncodeIndent(env), bytes);
  EXPECT_EQ(Keys(env), (std::vector<std::string>{"header", "data"}));
  const auto& h = env["header"];
  EXPECT_EQ(Keys(h), (std::vector<std::string>{"version", "created_at", "updated_at", "kdf",
                                               "password_wrap"}));
  EXPECT_EQ(h["version"], 1);
  auto created = base::ParseRFC3339(h["created_at"].get<std::string>());
  auto updated = base::ParseRFC3339(h["updated_at"].get<std::string>());
  ASSERT_TRUE(created && updated);
  EXPECT_FALSE(updated->Before(*created));
  EXPECT_EQ(Keys(h["kdf"]), (std::vector<std::string>{"name", "salt", "key_length", "time",
                                                      "memory", "parallelism"}));
  EXPECT_EQ(h["kdf"]["name"], "argon2id");
  // Sixteen salt bytes take six base64 groups of four characters, which makes 24.
  EXPECT_EQ(h["kdf"]["salt"].get<std::string>().size(), 24u);
  EXPECT_EQ(h["kdf"]["key_length"], 32);
  EXPECT_EQ(h["kdf"]["time"], 3);
  EXPECT_EQ(h["kdf"]["memory"], 65536);
  EXPECT_EQ(h["kdf"]["parallelism"], 1);
  // as_const makes the second pointer const like the first, which comes from a const reference.
  // The braced list needs both elements to have one type.
  for (const nlohmann::ordered_json* blob : {&h["password_wrap"], &std::as_const(env)["data"]}) {
    EXPECT_EQ(Keys(*blob), (std::vector<std::string>{"nonce", "ciphertext"}));
    // A GCM nonce of 12 bytes becomes exactly 16 base64 characters with no padding.
    EXPECT_EQ((*blob)["nonce"].get<std::string>().size(), 16u);
  }
  // The wrapped key is 32 bytes and GCM adds a 16-byte tag. Those 48 bytes make 64 base64
  // characters.
  EXPECT_EQ(h["password_wrap"]["ciphertext"].get<std::string>().size(), 64u);

  std::string state = IndependentRead(bytes, kPassword);
  // The decrypted text must equal the encoding of a new state byte for byte, so nothing extra is
  // sealed in with it.
  EXPECT_EQ(state, EncodeState(NewState()));
  auto parsed = nlohmann::ordered_json::parse(state);
  EXPECT_EQ(Keys(parsed),
            (std::vector<std::string>{"items", "bindings", "project_leases", "secret_grants",
                                      "convenience_grants", "plaintext_grants", "mutation_grants",
                                      "app_consumers", "agent_consumers", "policy"}));
  EXPECT_TRUE(parsed["app_consumers"].is_null());
}

TEST_F(EnvelopeTest, IndependentReaderSeesAChangeAndEncodingRoundTrips) {
  Handle h = InitAndOpen();
  // The callback edits the state in place and returns an empty error to let the change be written.
  ASSERT_FALSE(h.Mutate([](State& s) {
    PutScratch(s, "answer", 42);
    return base::Error{};
  }));
  std::string bytes = ReadVault();
  auto state = nlohmann::json::parse(IndependentRead(bytes, kPassword));
  EXPECT_EQ(state["items"]["answer"]["value"], "NDI=") << "base64 of the value 42";

  auto env = DecodeEnvelope(bytes);
  ASSERT_TRUE(env.has_value()) << env.error().message();
  // Decoding and encoding again must not disturb a file. A member that the decoder dropped or the
  // encoder reordered would show up here.
  EXPECT_EQ(EncodeEnvelope(*env), bytes);
}

TEST_F(EnvelopeTest, EscapesAndLineBrokenBase64ReadLikeThePlainForm) {
  Handle h = InitAndOpen();
  ASSERT_FALSE(h.Mutate([](State& s) {
    // A long value makes the ciphertext run over many lines once it is broken up; a short one
    // might fit in a single line and test little.
    PutScratch(s, "k", std::string(3000, 'v'));
    return base::Error{};
  }));
  // Another writer's layout: an escaped name, a non-ASCII unknown member, a fraction-free
  // version written with a space before the colon, and the data base64 broken into lines.
  auto env = nlohmann::ordered_json::parse(ReadVault());
  std::string ct = env["data"]["ciphertext"];
  std::string broken;
  // Cuts the base64 into pieces of 76 characters, each followed by CR LF, the last one included.
  // The reader therefore has to skip line breaks inside the text and at its end.
  for (size_t i = 0; i < ct.size(); i += 76) broken += ct.substr(i, 76) + "\r\n";
  env["data"]["ciphertext"] = broken;
  env["header"]["note"] = "caf\xC3\xA9";
  std::string text = base::EncodeIndent(env);
  const std::string name = R"("name": "argon2id")";
  // The check guards the replace below, because std::string::replace throws when it is given npos
  // as a position.
  ASSERT_NE(text.find(name), std::string::npos);
  text.replace(text.find(name), name.size(), R"("name": "argon2\u0069d")");
  // 12 is the length of the text "version": 1 with its quotes, colon and space. Only the space
  // before the colon is new, so the value read must still be 1.
  text.replace(text.find(R"("version": 1)"), 12, R"("version" : 1)");
  ASSERT_FALSE(base::WriteFileAtomic(paths_.StatePath, text));

  // The edited text is read in two ways: decoded on its own to check the header, then opened
  // through the store to show that the line-broken data still decrypts.
  auto decoded = DecodeEnvelope(text);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(decoded->header.kdf.name, "argon2id");
  EXPECT_EQ(decoded->header.version, 1);
  auto opened = store_.OpenWithPassword(base::Background(), kPassword);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(Scratch(opened->state(), "k"), std::string(3000, 'v'));
}

TEST(Envelope_Decode, IgnoresUnknownMembersAndMatchesNamesWithoutCase) {
  // Names are matched without regard to case at both levels, as "HEADER", "Version" and "NAME"
  // show. "extra" and "future" are unknown and skipped, and a null convenience wrap counts as
  // having none.
  auto env = DecodeEnvelope(R"({"extra":1,"HEADER":{"Version":1,"kdf":{"NAME":"argon2id",
      "salt":"AAAAAAAAAAAAAAAAAAAAAA==","key_length":32,"time":3,"memory":65536,
      "parallelism":1,"future":true},"password_wrap":{"nonce":"n","ciphertext":"c"},
      "convenience_wrap":null},"data":{"nonce":"x","ciphertext":"y"}})");
  ASSERT_TRUE(env.has_value()) << env.error().message();
  EXPECT_EQ(env->header.version, 1);
  EXPECT_EQ(env->header.kdf.name, "argon2id");
  EXPECT_EQ(env->header.kdf.parallelism, 1);
  EXPECT_EQ(env->header.passwordWrap.nonce, "n");
  EXPECT_FALSE(env->header.convenienceWrap.has_value());
  EXPECT_EQ(env->data.ciphertext, "y");
}

TEST(Envelope_Decode, NullAndAbsentMembersReadAsEmpty) {
  // The inputs go from a bare null down to nulls in single members. Each must decode without an
  // error to the same thing as an envelope nobody has filled in.
  for (const char* text : {"null", "{}", R"({"header":null,"data":null})",
                           R"({"header":{"created_at":null,"kdf":null,"password_wrap":null},
                               "data":{"nonce":null,"ciphertext":null}})"}) {
    SCOPED_TRACE(text);
    auto env = DecodeEnvelope(text);
    ASSERT_TRUE(env.has_value()) << env.error().message();
    // Both sides are encoded and compared as text, which checks every written member at once,
    // including the zero times and the empty wrap.
    EXPECT_EQ(EncodeEnvelope(*env), EncodeEnvelope(fileEnvelope{}));
  }
}

TEST(Envelope_Decode, RefusesMalformedShapes) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;
  };
  // Each case fixes the exact error text. The numbers lie outside the range of their type: 300
  // does not fit the 255 of a uint8, and 4294967296 is one more than the largest uint32. In the
  // last case "data" comes first in the text and is wrong too, yet the header's error is reported,
  // so the decoding order does not follow the file.
  const std::vector<Case> cases = {
      {"lone brace", "{", "unexpected end of JSON input"},
      {"parallelism beyond uint8", R"({"header":{"kdf":{"parallelism":300}}})",
       R"(json: cannot unmarshal number 300 into field "parallelism" of type uint8)"},
      {"negative time", R"({"header":{"kdf":{"time":-1}}})",
       R"(json: cannot unmarshal number -1 into field "time" of type uint32)"},
      {"header not an object", R"({"header":[]})",
       R"(json: cannot unmarshal array into field "header" of type object)"},
      {"envelope not an object", "[1]", "json: cannot unmarshal array into vault envelope"},
      {"envelope a string", R"("x")", "json: cannot unmarshal string into vault envelope"},
      {"header a number", R"({"header":7})",
       R"(json: cannot unmarshal number 7 into field "header" of type object)"},
      {"version as text", R"({"header":{"version":"1"}})",
       "json: cannot unmarshal string into field version of type int64"},
      {"created_at a number", R"({"header":{"created_at":5}})",
       R"(json: cannot unmarshal number 5 into field "created_at" of type time)"},
      {"updated_at empty", R"({"header":{"updated_at":""}})",
       R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"kdf a string", R"({"header":{"kdf":"argon2id"}})",
       R"(json: cannot unmarshal string into field "kdf" of type object)"},
      {"kdf name a number", R"({"header":{"kdf":{"name":1}}})",
       "json: cannot unmarshal number into field name of type string"},
      {"key_length a fraction", R"({"header":{"kdf":{"key_length":1.5}}})",
       "json: cannot unmarshal number 1.5 into field key_length of type int64"},
      {"memory beyond uint32", R"({"header":{"kdf":{"memory":4294967296}}})",
       R"(json: cannot unmarshal number 4294967296 into field "memory" of type uint32)"},
      {"time a fraction", R"({"header":{"kdf":{"time":2.5}}})",
       R"(json: cannot unmarshal number 2.5 into field "time" of type uint32)"},
      {"parallelism as text", R"({"header":{"kdf":{"parallelism":"1"}}})",
       R"(json: cannot unmarshal string into field "parallelism" of type uint8)"},
      {"password wrap a bool", R"({"header":{"password_wrap":true}})",
       R"(json: cannot unmarshal bool into field "password_wrap" of type object)"},
      {"password wrap nonce a number", R"({"header":{"password_wrap":{"nonce":1}}})",
       "json: cannot unmarshal number into field nonce of type string"},
      {"convenience wrap an array", R"({"header":{"convenience_wrap":[]}})",
       R"(json: cannot unmarshal array into field "convenience_wrap" of type object)"},
      {"convenience wrap ciphertext an object",
       R"({"header":{"convenience_wrap":{"ciphertext":{}}}})",
       "json: cannot unmarshal object into field ciphertext of type string"},
      {"data a string", R"({"data":"x"})",
       R"(json: cannot unmarshal string into field "data" of type object)"},
      {"data ciphertext a number", R"({"data":{"ciphertext":12}})",
       "json: cannot unmarshal number into field ciphertext of type string"},
      {"header decided before data", R"({"data":1,"header":{"version":true}})",
       "json: cannot unmarshal bool into field version of type int64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = DecodeEnvelope(c.text);
    ASSERT_FALSE(env.has_value());
    EXPECT_EQ(env.error().message(), c.want);
  }
}

// The exact bytes of the file: the written members in order with their omission rules, two-space
// indentation and no trailing newline.
TEST(Envelope_Encode, WritesTheFileBytes) {
  fileEnvelope argon;
  argon.header.version = 1;
  // The second argument is in nanoseconds: 123400000 is written as ".1234", without trailing
  // zeros. The updated time is 61 seconds later and has no fraction, so it is written with none.
  argon.header.createdAt = base::Time::FromUnix(1797156000, 123400000);
  argon.header.updatedAt = base::Time::FromUnix(1797156061);
  // The members are name, salt, key length, iterations, time, memory and parallelism. Iterations
  // is 0 here and is left out of the text, as the expected output shows.
  argon.header.kdf = {"argon2id", "c2FsdA==", 32, 0, 3, 65536, 1};
  argon.header.passwordWrap = {"bm9uY2U=", "d3JhcA=="};
  argon.header.convenienceWrap = sealedBlob{"Y29udg==", "a2V5"};
  argon.data = {"ZGF0YQ==", "c3RhdGU="};
  fileEnvelope older;
  // The reverse case: only iterations is set, so time, memory and parallelism are the members left
  // out. The empty salt is still written, because the omission applies to the zero numbers and not
  // to the strings.
  older.header.kdf = {"pbkdf2-sha256", "", 32, 600000, 0, 0, 0};
  // The sealed state is put into the text after the rest is encoded: an empty wrap before it
  // must stay empty, and a ciphertext that is not plain base64 is escaped as any string is.
  fileEnvelope emptyWrap = older;
  emptyWrap.data = {"ZGF0YQ==", "c3RhdGU="};
  fileEnvelope escaped = older;
  escaped.data = {"", "a<b\"c"};
  // Builds the expected text for the envelopes derived from the older form, which differ only in
  // their data. Doubled braces are literal ones for fmt; the two single pairs near the end take
  // the nonce and the ciphertext.
  const auto olderWith = [](std::string_view dataNonce, std::string_view dataCiphertext) {
    return fmt::format(R"({{
  "header": {{
    "version": 0,
    "created_at": "0001-01-01T00:00:00Z",
    "updated_at": "0001-01-01T00:00:00Z",
    "kdf": {{
      "name": "pbkdf2-sha256",
      "salt": "",
      "key_length": 32,
      "iterations": 600000
    }},
    "password_wrap": {{
      "nonce": "",
      "ciphertext": ""
    }}
  }},
  "data": {{
    "nonce": "{}",
    "ciphertext": "{}"
  }}
}})",
                       dataNonce, dataCiphertext);
  };
  struct Case {
    std::string name;
    fileEnvelope env;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"argon2id with a convenience wrap", argon,
       R"({
  "header": {
    "version": 1,
    "created_at": "2026-12-13T10:00:00.1234Z",
    "updated_at": "2026-12-13T10:01:01Z",
    "kdf": {
      "name": "argon2id",
      "salt": "c2FsdA==",
      "key_length": 32,
      "time": 3,
      "memory": 65536,
      "parallelism": 1
    },
    "password_wrap": {
      "nonce": "bm9uY2U=",
      "ciphertext": "d3JhcA=="
    },
    "convenience_wrap": {
      "nonce": "Y29udg==",
      "ciphertext": "a2V5"
    }
  },
  "data": {
    "nonce": "ZGF0YQ==",
    "ciphertext": "c3RhdGU="
  }
})"},
      {"older derivation, zero times, no convenience wrap", older,
       R"({
  "header": {
    "version": 0,
    "created_at": "0001-01-01T00:00:00Z",
    "updated_at": "0001-01-01T00:00:00Z",
    "kdf": {
      "name": "pbkdf2-sha256",
      "salt": "",
      "key_length": 32,
      "iterations": 600000
    },
    "password_wrap": {
      "nonce": "",
      "ciphertext": ""
    }
  },
  "data": {
    "nonce": "",
    "ciphertext": ""
  }
})"},
      {"an empty wrap beside a sealed state", emptyWrap, olderWith("ZGF0YQ==", "c3RhdGU=")},
      {"a ciphertext that needs escapes", escaped, olderWith("", R"(a\u003cb\"c)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = EncodeEnvelope(c.env);
    EXPECT_EQ(text, c.want);
    // The expected text is also read back and encoded again, so every layout the encoder writes is
    // one the decoder accepts without loss.
    auto back = DecodeEnvelope(text);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(EncodeEnvelope(*back), c.want);
  }
}

// The sealed state is checked for base64's alphabet many bytes at a time: one byte outside it,
// in a whole block or in the tail, first or last, sends the ciphertext through the general
// string encoder, and a ciphertext of nothing but the alphabet is written as it is.
TEST(Envelope_Encode, ACiphertextByteOutsideBase64IsEscapedWherever) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
  // Works out the expected file without the fast path under test: an envelope with an empty
  // ciphertext is encoded, then the empty string is replaced by what the general string encoder
  // gives.
  const auto want = [](const std::string& ciphertext) {
    fileEnvelope shell;
    shell.data.nonce = "bm9uY2U=";
    std::string text = EncodeEnvelope(shell);
    const std::string empty = "\"ciphertext\": \"\"";
    // The password wrap is empty as well and stands earlier in the text, so the search runs from
    // the end to hit the ciphertext of "data".
    const size_t at = text.rfind(empty);
    EXPECT_NE(at, std::string::npos);
    return text.replace(at, empty.size(), "\"ciphertext\": " + base::EncodeString(ciphertext));
  };
  // The lengths lie on and next to 16, 64 and 128, where a check by blocks passes from whole
  // blocks to the tail; 1 and 15 have no whole block of 16 at all.
  for (size_t length : {1, 15, 16, 17, 63, 64, 65, 127, 128, 200}) {
    std::string plain;
    // The alphabet has 65 characters and 7 shares no factor with 65, so stepping by 7 visits each
    // of them before repeating. From length 65 on, every permitted character is present.
    for (size_t i = 0; i < length; ++i) plain += alphabet[(i * 7) % alphabet.size()];
    fileEnvelope env;
    env.data = {"bm9uY2U=", plain};
    EXPECT_EQ(EncodeEnvelope(env), want(plain)) << length;
    // First, middle and last position. With length 1 all three are 0, which repeats a case but
    // does no harm.
    for (size_t at : {size_t{0}, length / 2, length - 1}) {
      // The bytes differ in what they need: a quote, a backslash and a newline must be escaped,
      // while '-' and '_' lie outside this alphabet yet are written unchanged. The last entry is
      // one character of two bytes, so the ciphertext grows by one byte.
      for (std::string_view bad : {"\"", "\\", "<", "-", "_", " ", "\n", "\x7f", "\xc3\xa9"}) {
        SCOPED_TRACE(fmt::format("length {} at {} byte {:?}", length, at, bad));
        // The plain text is restored before each replacement, so exactly one place is wrong at a
        // time.
        env.data.ciphertext = plain;
        env.data.ciphertext.replace(at, 1, bad);
        const std::string text = EncodeEnvelope(env);
        EXPECT_EQ(text, want(env.data.ciphertext));
        auto back = DecodeEnvelope(text);
        ASSERT_TRUE(back.has_value()) << back.error().message();
        EXPECT_EQ(back->data.ciphertext, env.data.ciphertext);
      }
    }
  }
}

// Takes the numbers in the order iterations, time, memory, parallelism, so that a case can spoil
// one of them and leave the rest valid. The salt is always the same 16 bytes in base64, and the
// key length is the accepted 32 unless a case says otherwise.
kdfSpec Spec(std::string name, int64_t iterations, uint32_t time, uint32_t memory,
             uint8_t parallelism, int64_t keyLength = 32) {
  kdfSpec s;
  s.name = std::move(name);
  s.salt = base::Base64Encode(std::string(16, 's'));
  s.keyLength = keyLength;
  s.iterations = iterations;
  s.time = time;
  s.memory = memory;
  s.parallelism = parallelism;
  return s;
}

// Compares all seven members, so a peek that lost or mixed up even one parameter is noticed.
bool SameSpec(const kdfSpec& a, const kdfSpec& b) {
  return a.name == b.name && a.salt == b.salt && a.keyLength == b.keyLength &&
         a.iterations == b.iterations && a.time == b.time && a.memory == b.memory &&
         a.parallelism == b.parallelism;
}

// The open derives its key from the header at the start of the file while the rest is read:
// only a header that comes first and lies whole in what was read counts.
TEST(Envelope_PeekKdfSpec, FindsOnlyALeadingWholeHeader) {
  fileEnvelope env;
  env.header.version = 1;
  env.header.kdf = {"argon2id", "c2FsdHNhbHRzYWx0c2FsdA==", 32, 0, 3, 65536, 1};
  env.header.passwordWrap = {"bm9uY2U=", "d3JhcA=="};
  // The long data stands for the part of the file that has not been read yet when the header is
  // looked at.
  env.data = {"ZGF0YQ==", std::string(4096, 'Q')};
  const std::string written = EncodeEnvelope(env);
  const size_t kdfAt = written.find("\"kdf\"");
  ASSERT_NE(kdfAt, std::string::npos);
  std::string tricky = written;  // braces and quotes in a string before the settings
  // Puts a string with both braces, an escaped quote and a bracket ahead of the settings. A search
  // that merely counted braces without following strings would end the header in the wrong place.
  tricky.insert(written.find("\"version\""), "\"note\": \"}{ \\\" ]\",\n    ");
  const std::string dataFirst =
      R"({"data": {"nonce": "", "ciphertext": ""}, "header": {"kdf": {"name": "argon2id"}}})";
  struct Case {
    std::string name, text;
    bool found;
  };
  // The cuts separate two conditions. Twenty characters after the start of "kdf" the text ends
  // inside the key "name"; a cut before "password_wrap" has complete settings but an unfinished
  // header. Both must be refused, as the header has to be there in full.
  const std::vector<Case> cases = {
      {"written file", written, true},
      {"only the header read", written.substr(0, written.find("\"data\"")), true},
      {"compact", base::Encode(base::ParseOrdered(written).value()), true},
      {"strings with braces and escapes", tricky, true},
      {"cut inside the derivation settings", written.substr(0, kdfAt + 20), false},
      {"cut inside the header", written.substr(0, written.find("\"password_wrap\"")), false},
      {"header not first", dataFirst, false},
      {"header not an object", R"({"header": null, "data": {}})", false},
      {"not an object", "[]", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    auto spec = PeekKdfSpec(c.text);
    ASSERT_EQ(spec.has_value(), c.found) << c.name;
    // When nothing is found there is no spec to compare, and an empty result is all that such a
    // case expects.
    if (spec) {
      EXPECT_TRUE(SameSpec(*spec, env.header.kdf)) << c.name;
    }
  }
}

TEST(Envelope_DeriveFromSpec, RefusesUnknownZeroAndOutOfBoundsParameters) {
  struct Case {
    const char* name;
    kdfSpec spec;
    const char* want;
  };
  // The rest of this spec is valid, so the error can come only from the salt, whose very first
  // character is not base64.
  kdfSpec badSalt = Spec("argon2id", 0, 3, 64, 1);
  badSalt.salt = "!!";
  // Names match exactly, so "Argon2id" with a capital is unknown, while an empty name means PBKDF2
  // and so needs iterations. Upper limits are tested one step beyond: memory is counted in KiB, so
  // 1048576 is 1 GiB and 1048577 is refused. The limits bound the work that a header can demand
  // before the password is checked.
  const std::vector<Case> cases = {
      {"capital A", Spec("Argon2id", 0, 3, 64, 1), R"(unknown kdf "Argon2id" in envelope)"},
      {"other name", Spec("scrypt\n", 0, 3, 64, 1), R"(unknown kdf "scrypt\n" in envelope)"},
      {"bad salt", badSalt, "decode salt: illegal base64 data at input byte 0"},
      {"argon2 parallelism 0", Spec("argon2id", 0, 3, 65536, 0),
       "invalid argon2id kdf params (time=3 memory=65536 parallelism=0)"},
      {"argon2 time 0", Spec("argon2id", 0, 0, 65536, 1),
       "invalid argon2id kdf params (time=0 memory=65536 parallelism=1)"},
      {"pbkdf2 iterations 0", Spec("pbkdf2-sha256", 0, 0, 0, 0),
       "invalid pbkdf2 kdf params (iterations=0)"},
      {"nameless iterations 0", Spec("", 0, 3, 65536, 1),
       "invalid pbkdf2 kdf params (iterations=0)"},
      {"argon2 time 11", Spec("argon2id", 0, 11, 64, 1),
       "invalid kdf parameter time=11 (at most 10 accepted)"},
      {"argon2 memory over 1 GiB", Spec("argon2id", 0, 3, 1048577, 1),
       "invalid kdf parameter memory=1048577 (at most 1048576 accepted)"},
      {"argon2 parallelism 17", Spec("argon2id", 0, 3, 65536, 17),
       "invalid kdf parameter parallelism=17 (at most 16 accepted)"},
      {"pbkdf2 iterations over 10M", Spec("pbkdf2-sha256", 10'000'001, 0, 0, 0),
       "invalid kdf parameter iterations=10000001 (at most 10000000 accepted)"},
      {"argon2 key length 16", Spec("argon2id", 0, 3, 64, 1, 16),
       "invalid kdf parameter key_length=16 (must be 32)"},
      {"pbkdf2 key length 0", Spec("", 1000, 0, 0, 0, 0),
       "invalid kdf parameter key_length=0 (must be 32)"},
  };
  int derivations = 0;
  auto count = [&](auto...) {
    ++derivations;
    return base::Result<base::SecureBytes>(base::SecureBytes(32));
  };
  base::Environment env = base::Environment::System();
  env.passwordHashing.Argon2id = count;
  env.passwordHashing.Pbkdf2Sha256 = count;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = deriveFromSpec("pw", c.spec, env);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().message(), c.want);
  }
  EXPECT_EQ(derivations, 0) << "refused specs must not reach the derivation";
}

TEST(Envelope_DeriveFromSpec, DerivesOlderFormsAndAcceptsTheBounds) {
  const std::string salt(16, 's');
  // The expected key is derived directly with the same salt, rounds and length, so the test checks
  // that deriveFromSpec passes its parameters on unchanged.
  auto want = base::Pbkdf2Sha256("pw", salt, 1000, 32);
  ASSERT_TRUE(want.has_value());
  const base::Environment env = base::Environment::System();
  // An empty name and "pbkdf2-sha256" must give the same key. The spec also has time 99 and zero
  // memory and parallelism, which the Argon2id branch would refuse, so success shows they are not
  // looked at.
  for (const char* name : {"", "pbkdf2-sha256"}) {
    // Argon2id members are ignored by the PBKDF2 forms.
    auto key = deriveFromSpec("pw", Spec(name, 1000, 99, 0, 0), env);
    ASSERT_TRUE(key.has_value()) << key.error().message();
    EXPECT_EQ(*key, *want) << name;
  }
  // Time 10 and parallelism 16 are exactly the highest values accepted. Argon2 needs at least 8
  // KiB for each lane, so 16 lanes take 128 KiB, which keeps the test cheap while both limits are
  // reached.
  auto argon = deriveFromSpec("pw", Spec("argon2id", 0, 10, 16 * 8, 16), env);
  ASSERT_TRUE(argon.has_value()) << argon.error().message();
  auto direct = base::Argon2id("pw", salt, 10, 128, 16, 32);
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(*argon, *direct);
}

TEST(Envelope_Seal, OpensWhatItSealsAndReportsEachFailure) {
  base::Bytes key = base::RandomBytes(32);
  // sealBytes returns nonce and ciphertext as base64 text, and openBytes takes them in that form.
  // The cases below can therefore damage one part and keep the other valid.
  auto blob = sealBytes(key, "secret");
  ASSERT_TRUE(blob.has_value());
  auto plain = openBytes(key, blob->nonce, blob->ciphertext);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->view(), "secret");

  // Valid base64, but of 16 bytes where GCM takes 12 here. The size must be reported as an error
  // of its own and not as a failed authentication.
  auto longNonce = openBytes(key, base::Base64Encode(std::string(16, 'n')), blob->ciphertext);
  ASSERT_FALSE(longNonce.has_value());
  EXPECT_EQ(longNonce.error().message(), "invalid nonce size");

  auto badNonce = openBytes(key, "%%", blob->ciphertext);
  ASSERT_FALSE(badNonce.has_value());
  EXPECT_EQ(badNonce.error().message(), "decode nonce: illegal base64 data at input byte 0");

  auto badCt = openBytes(key, blob->nonce, "%%");
  ASSERT_FALSE(badCt.has_value());
  EXPECT_EQ(badCt.error().message(), "decode ciphertext: illegal base64 data at input byte 0");

  // Flips one bit of the decoded ciphertext and encodes it again. The text remains valid base64,
  // so decoding passes and the failure has to come from GCM's tag check.
  auto ct = base::Base64Decode(blob->ciphertext);
  (*ct)[0] ^= 1;
  auto tampered = openBytes(key, blob->nonce, base::Base64Encode(*ct));
  ASSERT_FALSE(tampered.has_value());
  // Callers can test for this sentinel, so it must still be found in the error even though the
  // message carries the cipher's own text after it.
  EXPECT_TRUE(base::Is(tampered.error(), ErrCipherAuthenticationFailed));
  EXPECT_EQ(tampered.error().message(),
            "cipher authentication failed: cipher: message authentication failed");
}

// An open decodes the sealed state from base64 while its key is derived: what that decoding
// takes opens as the text does, with the same errors, and every other form (not plain, a nonce
// of another size) is left to the text's own reading.
TEST(Envelope_ReadState, StateDecodedAheadOfItsKeyOpensAsTheText) {
  // A fixed key is enough, because the test compares two ways of reading the same blob and does
  // not depend on the key's value.
  const base::SecureBytes key(std::string(32, 'k'));
  State state = NewState();
  Item item;
  item.ID = "i";
  item.Name = "N";
  item.Kind = "kv";
  item.Value = base::SecretString("value");
  state.items[item.ID] = item;
  auto blob = sealState(key, state);
  ASSERT_TRUE(blob.has_value());
  // decodeSealed takes no key: it does the base64 part of the work alone, so it can run while the
  // password is still being turned into a key.
  auto sealed = decodeSealed(*blob);
  ASSERT_TRUE(sealed.has_value());
  auto ahead = readSealedState(key, *sealed);
  auto text = readState(key, blob->nonce, blob->ciphertext);
  ASSERT_TRUE(ahead.has_value() && text.has_value());
  EXPECT_TRUE(*ahead == *text);
  // With the wrong key both ways must fail with the same message, so a user cannot tell from the
  // error which path the open took.
  const base::SecureBytes other(std::string(32, 'o'));
  EXPECT_EQ(readSealedState(other, *sealed).error().message(),
            readState(other, blob->nonce, blob->ciphertext).error().message());

  const std::string lineBroken = blob->ciphertext.substr(0, 8) + "\n" + blob->ciphertext.substr(8);
  // Each blob strays from the plain form in one place: a line break in the nonce, nonces of 5 and
  // 16 bytes, a line break in the ciphertext, a length that is no multiple of four, and a
  // character outside the alphabet. An empty result here means the caller reads the text itself.
  const std::vector<sealedBlob> others = {
      {blob->nonce + "\n", blob->ciphertext},
      {"c2hvcnQ=", blob->ciphertext},
      {base::Base64Encode(std::string(16, 'n')), blob->ciphertext},
      {blob->nonce, lineBroken},
      {blob->nonce, blob->ciphertext.substr(1)},
      {blob->nonce, "!" + blob->ciphertext.substr(1)},
  };
  for (const sealedBlob& b : others) {
    SCOPED_TRACE(b.nonce);
    EXPECT_FALSE(decodeSealed(b).has_value());
  }
  // The line-broken ciphertext was refused just above, but the slower reading accepts it and finds
  // the same state. The early decoding may decline a form without making the vault unreadable.
  auto broken = readState(key, blob->nonce, lineBroken);
  ASSERT_TRUE(broken.has_value()) << broken.error().message();
  EXPECT_TRUE(*broken == *text);
}

TEST(Envelope_ReadState, NullMapsReadEmptyAndConsumersStayNull) {
  base::Bytes key = base::RandomBytes(32);
  // Names three maps as null and leaves out the others, so that null and absent members are both
  // read in one go.
  auto blob = sealBytes(key, R"({"items":null,"bindings":null,"app_consumers":null,"policy":{}})");
  ASSERT_TRUE(blob.has_value());
  auto state = readState(key, blob->nonce, blob->ciphertext);
  ASSERT_TRUE(state.has_value()) << state.error().message();
  // Encoding the state again shows how null was taken in: bindings became an empty map, while the
  // consumers keep null because for them it means that none has been stored yet.
  std::string written = EncodeState(*state);
  EXPECT_NE(written.find(R"("bindings":{})"), std::string::npos) << written;
  EXPECT_NE(written.find(R"("app_consumers":null)"), std::string::npos) << written;

  // This blob is sealed correctly, so it decrypts, and the error must come from reading the state.
  // The prefix tells that apart from a cipher failure.
  auto garbage = sealBytes(key, "not json");
  auto bad = readState(key, garbage->nonce, garbage->ciphertext);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(base::HasPrefix(bad.error().message(), "decode state: ")) << bad.error().message();
}

// --- Write sequence ------------------------------------------------------------------------

// Makes the environment refuse the second name a write gives the vault file.
void refuseLink(base::Environment& env) {
  // Behaves like link(2) on a file system without hard links: -1 with errno set. Setting errno
  // matters, as a caller of the real function would look there for the reason.
  env.files.Link = [](const char*, const char*) {
    errno = EPERM;
    return -1;
  };
}

// The vault file becomes the previous copy under a second name; where the file system refuses
// one, its bytes are written to the previous copy instead.
// A file whose leading header is not the one its decoding keeps (a repeated "header", the last
// one winning): the key the open derived early with the leading header's settings is not used,
// whether those settings derive another key or none at all.
TEST_F(EnvelopeTest, OpenDerivesTheDecodedSpecWhenTheLeadingHeaderDiffers) {
  {
    // The inner block ends the handle before the file is rewritten by hand, so the later opens
    // depend on the file alone.
    Handle h = InitAndOpen();
    ASSERT_FALSE(h.Mutate([](State& s) {
      PutScratch(s, "k", "v");
      return base::Error{};
    }));
  }
  const std::string original = ReadVault();
  const auto real = nlohmann::ordered_json::parse(original)["header"];
  // The first change gives settings that work but lead to a different key. The second sets time to
  // 0, which the derivation refuses. An open must get past both and still use the real header.
  const std::vector<std::pair<std::string, std::function<void(nlohmann::ordered_json&)>>> cases = {
      {"another salt", [](nlohmann::ordered_json& kdf) { kdf["salt"] = "b3RoZXJzYWx0b3RoZXJzYQ=="; }},
      {"no derivation", [](nlohmann::ordered_json& kdf) { kdf["time"] = 0; }},
  };
  for (const auto& [name, change] : cases) {
    nlohmann::ordered_json leading = real;
    change(leading["kdf"]);
    // substr(1) drops the original opening brace, so the changed header is placed before the real
    // one inside a single object. The text then has "header" twice, followed by the untouched
    // "data".
    const std::string text = "{\"header\": " + base::Encode(leading) + ", " + original.substr(1);
    ASSERT_FALSE(base::WriteFileAtomic(paths_.StatePath, text));
    // Confirms that the peek does find settings in this text. Without it the opens could pass
    // simply because no early derivation was started.
    auto peeked = PeekKdfSpec(text);
    ASSERT_TRUE(peeked.has_value()) << name;
    auto opened = store_.OpenWithPassword(base::Background(), kPassword);
    ASSERT_TRUE(opened.has_value()) << name << ": " << opened.error().message();
    EXPECT_EQ(Scratch(opened->state(), "k"), "v") << name;
  }
}

TEST_F(EnvelopeTest, EachWriteKeepsThePreviousEnvelopeInPrev) {
  for (bool linked : {true, false}) {
    SCOPED_TRACE(linked ? "second name" : "written copy");
    testing::TempDir dir;
    paths_ = testing::PathsFor(dir.path());
    // The first round needs the system's own link call, and the second replaces it. Setting it at
    // the top keeps the rounds independent of one another.
    env_.files.Link = base::Environment::System().files.Link;
    if (!linked) refuseLink(env_);
    // Each round has its own directory and therefore a new store, since the paths are given to the
    // store when it is made.
    store_ = Store::NewForPaths(paths_, env_);
    Handle h = InitAndOpen();
    const std::string prev = paths_.StatePath + ".prev";
    EXPECT_FALSE(base::Exists(prev)) << "the first write has nothing to rotate";
    std::string before = ReadVault();
    for (int i = 0; i < 3; ++i) {
      // The inode number of the vault file is taken before the write, because afterwards the same
      // path names a different file.
      struct stat old {};
      ASSERT_EQ(::stat(paths_.StatePath.c_str(), &old), 0);
      ASSERT_FALSE(h.Mutate([i](State& s) {
        PutScratch(s, "n", i);
        return base::Error{};
      }));
      EXPECT_EQ(ReadOr(prev), before) << "write " << i;
      EXPECT_EQ(ModeOf(prev), 0600u);
      struct stat now {};
      ASSERT_EQ(::stat(prev.c_str(), &now), 0);
      // With a second name, ".prev" is the old vault file itself and has its inode. The written
      // copy is a new file, made while the old one still exists, so its number differs.
      EXPECT_EQ(now.st_ino == old.st_ino, linked) << "write " << i;
      EXPECT_FALSE(base::Exists(paths_.StatePath + ".tmp"));
      EXPECT_FALSE(base::Exists(prev + ".tmp"));
      // The bytes just written become what ".prev" must hold after the next write. Repeating this
      // shows that an existing ".prev" is replaced each time.
      before = ReadVault();
    }
  }
}

// Each file is complete on disk before it takes its name, so a kill anywhere leaves a ".prev"
// that reads (never a short or empty one) beside the old or the new vault file.
TEST_F(EnvelopeTest, WriteFlushesTempAndPrevBeforeEachTakesItsName) {
  Handle h = InitAndOpen();
  std::vector<std::string> flushed;
  std::vector<std::string> order;
  // The real function is kept and called from the wrapper, so the write goes through as usual and
  // only the order of the steps is recorded.
  auto realOpen = env_.files.OpenRead;
  env_.files.OpenRead = [&](std::string_view path) {
    flushed.emplace_back(path);
    // A file is opened for reading in order to flush it, so each such call is logged as a flush.
    // Any further read through this function would also appear in the list and fail the exact
    // comparison.
    order.push_back("flush " + base::Base(path));
    return realOpen(path);
  };
  auto realRename = env_.files.Rename;
  env_.files.Rename = [&](std::string_view from, std::string_view to) {
    order.push_back("rename " + base::Base(from) + " " + base::Base(to));
    return realRename(from, to);
  };
  // A change that edits nothing still runs the full write sequence, which is all this test needs.
  ASSERT_FALSE(h.Mutate([](State&) { return base::Error{}; }));
  // The old state must be safely under ".prev" before the new file replaces the vault file. With
  // the last two steps swapped, a kill between them would leave ".prev" one write further behind.
  EXPECT_EQ(order, (std::vector<std::string>{
                       "flush vault.json.enc.tmp", "flush vault.json.enc.prev.tmp",
                       "rename vault.json.enc.prev.tmp vault.json.enc.prev",
                       "rename vault.json.enc.tmp vault.json.enc"}));
  EXPECT_FALSE(base::Exists(paths_.StatePath + ".prev.tmp"));
}

TEST_F(EnvelopeTest, AFailedWriteStepLeavesTheVaultFileAsItWas) {
  Handle h = InitAndOpen();
  // The first write has no earlier file to rotate. This second one creates ".prev", so the checks
  // below can tell whether a failed step has changed it.
  ASSERT_FALSE(h.Mutate([](State&) { return base::Error{}; }));  // a ".prev" exists now
  const base::Error boom = base::NewError("boom");
  const std::string tmp = paths_.StatePath + ".tmp";

  // Each step fails one file step of the store's environment (for paths with the suffix).
  const base::Environment real = env_;
  auto failWrite = [&](std::string suffix) {
    env_.files.WriteNew = [=](std::string_view p, std::string_view d, mode_t m) {
      // The suffix ".tmp" also fits ".prev.tmp", but the vault's own temp file is written first,
      // so that is the step the error names.
      return base::HasSuffix(p, suffix) ? boom : real.files.WriteNew(p, d, m);
    };
  };
  auto failFsync = [&](std::string suffix) {
    // Fsync receives only a descriptor and not a path, so OpenRead notes which descriptors belong
    // to the chosen file. The set is shared because both lambdas need it and outlive this function
    // call.
    auto target = std::make_shared<std::set<int>>();
    env_.files.OpenRead = [=](std::string_view p) {
      auto fd = real.files.OpenRead(p);
      if (fd && base::HasSuffix(p, suffix)) target->insert(*fd);
      return fd;
    };
    env_.files.Fsync = [=](int fd) { return target->count(fd) ? boom : real.files.Fsync(fd); };
  };

  const std::string vaultBefore = ReadVault();
  // Writes a change and gives its error; the environment is the real one again afterwards.
  auto run = [&]() {
    base::Error err = h.Mutate([](State& s) {
      PutScratch(s, "x", "y");
      return base::Error{};
    });
    // Restoring the environment here means each injected failure lasts for one write, and the
    // steps below can be set up one after another without cleaning up.
    env_ = real;
    return err ? err.message() : std::string("<no error>");
  };

  failWrite(".tmp");
  EXPECT_EQ(run(), "write temp vault: boom");
  failFsync(".tmp");
  EXPECT_EQ(run(), "fsync temp vault: boom");
  // The copy is written only where the vault file cannot take a second name.
  failWrite(".prev.tmp");
  // Without this the previous copy would be made as a second name for the vault file, no bytes
  // would be written to ".prev.tmp", and the injected write failure would not be reached.
  refuseLink(env_);
  EXPECT_EQ(run(), "write prev vault: boom");
  // No refused link is needed this time: ".prev.tmp" is flushed whichever way it was made, so the
  // failure is met with a linked file too.
  failFsync(".prev.tmp");
  EXPECT_EQ(run(), "fsync prev vault: boom");
  const std::string prevBefore = ReadOr(paths_.StatePath + ".prev");
  // Every rename fails now, and the first one in the sequence moves ".prev.tmp" into place, so
  // that is the error reported. The old ".prev" must stay and the temp file must be gone.
  env_.files.Rename = [&](std::string_view, std::string_view) { return boom; };
  EXPECT_EQ(run(), "rename prev vault: boom");
  EXPECT_EQ(ReadOr(paths_.StatePath + ".prev"), prevBefore);
  EXPECT_FALSE(base::Exists(paths_.StatePath + ".prev.tmp"));
  // Only the rename onto the vault file fails. The rotation before it has already happened, but
  // the vault file itself must keep its old bytes.
  env_.files.Rename = [&](std::string_view from, std::string_view to) {
    return to == paths_.StatePath ? boom : real.files.Rename(from, to);
  };
  EXPECT_EQ(run(), "rename vault: boom");
  EXPECT_EQ(ReadVault(), vaultBefore);
  EXPECT_FALSE(base::Exists(tmp));
  EXPECT_FALSE(h.state().items.count("x")) << "a failed write leaves the handle as it was";

  // The directory flush follows the final rename. A failure here is reported although the new file
  // is already visible, so an error from Mutate does not always mean that the old file is still
  // there.
  env_.files.FsyncDir = [&](std::string_view) { return boom; };
  EXPECT_EQ(run(), "fsync vault dir: boom");
  EXPECT_NE(ReadVault(), vaultBefore) << "the new file is in place when the directory flush fails";
}

// --- Read paths --------------------------------------------------------------------------------

TEST_F(EnvelopeTest, ReadFallsBackToPrevAndAuditsIt) {
  Handle h = InitAndOpen();
  // A second write is needed to have a ".prev" at all; removing the vault file then leaves that
  // copy as the one readable envelope.
  ASSERT_FALSE(h.Mutate([](State&) { return base::Error{}; }));
  ASSERT_FALSE(base::Remove(paths_.StatePath));
  size_t eventsBefore = AuditEvents().size();

  // The strict read must not fall back, even with a good ".prev" beside the missing file. It also
  // adds no event: the count below rises by one over both reads.
  auto strict = store_.readEnvelopeStrict();
  ASSERT_FALSE(strict.has_value());
  EXPECT_TRUE(base::Is(strict.error(), ErrVaultNotInitialized));

  auto env = store_.readEnvelope();
  ASSERT_TRUE(env.has_value()) << env.error().message();
  auto events = AuditEvents();
  ASSERT_EQ(events.size(), eventsBefore + 1);
  const audit::Event& ev = events.back();
  // The fallback succeeds for the caller but is still recorded, with "system" as the actor since
  // no user asked for it. The details name both paths, so the log shows which file was missing and
  // which was used.
  EXPECT_EQ(ev.Type, "deny");
  EXPECT_EQ(ev.Actor, "system");
  // The store was opened above, so its own events carry the vault's audit key.
  EXPECT_EQ(ev.Scheme, "hmac-sha256-v1");
  EXPECT_EQ(ev.Details, (base::Json{{"action", "vault.envelope.fallback_to_prev"},
                                    {"state_path", paths_.StatePath},
                                    {"prev_path", paths_.StatePath + ".prev"}}));
}

TEST_F(EnvelopeTest, ReadWithoutAUsablePrevReportsTheVaultFileFailure) {
  // The vault is not initialized in this test, so the home directory has to be made by hand before
  // files can be written into it.
  ASSERT_FALSE(base::MkdirAll(paths_.HomeDir));
  auto none = store_.readEnvelope();
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(base::Is(none.error(), ErrVaultNotInitialized));
  EXPECT_EQ(none.error().message(), "vault not initialized");

  ASSERT_FALSE(base::WriteFileAtomic(paths_.StatePath, "{"));
  auto brace = store_.readEnvelope();
  ASSERT_FALSE(brace.has_value());
  EXPECT_EQ(brace.error().message(), "decode vault: unexpected end of JSON input");

  // Now both files exist and neither can be decoded. The read must give an error, and since no
  // fallback took place the audit log has to stay empty.
  ASSERT_FALSE(base::WriteFileAtomic(paths_.StatePath + ".prev", "[1"));
  auto badPrev = store_.readEnvelope();
  ASSERT_FALSE(badPrev.has_value());
  EXPECT_EQ(badPrev.error().message(), "decode vault: unexpected end of JSON input");
  EXPECT_TRUE(AuditEvents().empty());
}

// --- Keyring -----------------------------------------------------------------------------------

TEST(Keyring_Unsupported, EveryOperationIsUnavailable) {
  auto k = NewDefaultKeyring();
  auto got = k->Get("svc", "acct");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrKeyringUnavailable));
  // An unavailable keyring must not pass for one that lacks the item. A caller might otherwise
  // take it as a reason to store a new item where nothing can be stored.
  EXPECT_FALSE(IsKeyringItemNotFound(got.error()));
  EXPECT_TRUE(base::Is(k->Set(base::Background(), "svc", "acct", "v"), ErrKeyringUnavailable));
  EXPECT_TRUE(base::Is(k->Delete("svc", "acct"), ErrKeyringUnavailable));
  // The optional abilities are separate interfaces found by dynamic_cast. A null result tells
  // callers that this keyring offers neither, so they need no further call to find out.
  EXPECT_EQ(dynamic_cast<NativeKeyring*>(k.get()), nullptr);
  EXPECT_EQ(dynamic_cast<DesignatedRequirementKeyring*>(k.get()), nullptr);
}

TEST(Keyring_ItemNotFound, TextAndUnwrapping) {
  base::Error plain = NewKeyringItemNotFoundError();
  EXPECT_EQ(plain.message(), "keyring item not found");
  // The check has to look through added context, because callers wrap errors with a note on what
  // they were doing.
  EXPECT_TRUE(IsKeyringItemNotFound(base::Wrap(plain, "load key")));

  base::Error cause = base::Error::Sentinel("backend says no");
  // Given a cause, the error shows the cause's text in place of its own and can still be matched
  // against that cause.
  base::Error wrapped = NewKeyringItemNotFoundError(cause);
  EXPECT_EQ(wrapped.message(), "backend says no");
  EXPECT_TRUE(base::Is(wrapped, cause));
  // Being "not found" belongs to the wrapping error and not to the cause. The bare backend error
  // must not count as a missing item.
  EXPECT_FALSE(IsKeyringItemNotFound(cause));
}

}  // namespace
}  // namespace velk::store
