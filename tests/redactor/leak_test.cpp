// Values encoded the way tools print files that hold them (`base64` at 76 and 64 columns,
// `openssl base64`, `xxd -p`, hex with CR LF), inside longer text at every offset, split by
// every kind of terminal control sequence and cut into writes of any size. A leak check that
// knows nothing of the redactor decodes every base64 and hex run of what comes out, in the
// bytes as they came and in what a terminal draws, with line breaks taken out, and looks for the
// values.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "oracle.hpp"
#include "redactor/redactor.hpp"

namespace velk::redactor {
namespace {

using oracle::MakeItem;
using oracle::Views;

// --- The leak check ------------------------------------------------------------------------------

int base64Digit(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes of a run of base64 digits read from its start.
std::string decodeBase64(std::string_view run, bool url) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : run) {
    acc = (acc << 6) | static_cast<uint32_t>(base64Digit(c, url));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::string decodeHex(std::string_view run) {
  std::string out;
  for (size_t i = 0; i + 1 < run.size(); i += 2) {
    out += static_cast<char>(hexDigit(run[i]) * 16 + hexDigit(run[i + 1]));
  }
  return out;
}

// The maximal runs of bytes for which `in(c)` holds.
template <typename In>
std::vector<std::string> runsOf(const std::string& text, In in) {
  std::vector<std::string> runs(1);
  for (char c : text) {
    if (in(c)) {
      runs.back() += c;
    } else if (!runs.back().empty()) {
      runs.emplace_back();
    }
  }
  return runs;
}

// What of `values` shows in `text`: a description of the first leak, empty when none.
std::string findLeak(const std::string& text, const std::vector<std::string>& values) {
  std::vector<std::pair<std::string, std::string>> views = {
      {"bytes", text}, {"drawn", oracle::OracleStripANSI(text).visible}};
  for (auto& [name, view] : views) {
    std::string joined;
    for (char c : view) {
      if (c != '\n' && c != '\r') joined += c;
    }
    for (size_t v = 0; v < values.size(); ++v) {
      const std::string& value = values[v];
      if (view.find(value) != std::string::npos) return name + ": value " + std::to_string(v);
      for (bool url : {false, true}) {
        for (const std::string& run :
             runsOf(joined, [url](char c) { return base64Digit(c, url) >= 0; })) {
          for (size_t skip = 0; skip < 4 && skip < run.size(); ++skip) {
            if (decodeBase64(std::string_view(run).substr(skip), url).find(value) !=
                std::string::npos) {
              return name + ": base64 of value " + std::to_string(v);
            }
          }
        }
      }
      for (const std::string& run : runsOf(joined, [](char c) { return hexDigit(c) >= 0; })) {
        for (size_t skip = 0; skip < 2 && skip < run.size(); ++skip) {
          if (decodeHex(std::string_view(run).substr(skip)).find(value) != std::string::npos) {
            return name + ": hex of value " + std::to_string(v);
          }
        }
      }
    }
  }
  return "";
}

// --- Random streams ------------------------------------------------------------------------------

class Streams {
 public:
  explicit Streams(uint64_t seed) : rng_(seed) {}
  size_t Below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  std::string Value() {
    std::string v;
    for (size_t len = 16 + Below(113); v.size() < len;) v += static_cast<char>(0x20 + Below(95));
    return v;
  }

  // A file that holds the values among other lines, as `.env` does.
  std::string File(const std::vector<std::string>& values) {
    std::string f;
    for (size_t k = Below(4); k > 0; --k) f += "# note " + std::string(Below(40), 'x') + "\n";
    for (size_t i = 0; i < values.size(); ++i) {
      f += "KEY_" + std::to_string(i) + "=" + values[i] + "\n";
      for (size_t k = Below(3); k > 0; --k) f += "OTHER=" + std::string(Below(30), 'q') + "\n";
    }
    return f;
  }

  static std::string Wrap(std::string_view text, size_t width, std::string_view lineEnd) {
    std::string out;
    for (size_t i = 0; i < text.size(); i += width) {
      out.append(text.substr(i, width));
      out.append(lineEnd);
    }
    return out;
  }

  // The file as one of the tools prints it.
  std::string Encoded(const std::string& file) {
    const std::string b64 = base::Base64Encode(file);
    switch (Below(8)) {
      case 0:
        return Wrap(b64, 76, "\n");  // base64
      case 1:
        return Wrap(b64, 64, "\n");  // base64 -w 64, openssl base64
      case 2:
        return Wrap(b64, 76, "\r\n");
      case 3:
        return Wrap(base::HexEncode(file), 60, "\n");  // xxd -p
      case 4: {
        std::string hex = base::HexEncode(file);
        if (Below(2) == 0) {
          for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        return Wrap(hex, 16 + Below(80), "\r\n");
      }
      case 5: {
        std::string url = b64;
        for (char& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c;
        return Wrap(url, 1 + Below(100), Below(2) == 0 ? "\n" : "\r\n");
      }
      case 6:
        return Wrap(b64, 1 + Below(100), "\n");
      default:
        return b64 + "\n";
    }
  }

  // Every kind of sequence a terminal draws nothing for.
  std::string Escape() {
    static const std::vector<std::string> kinds = {
        "\x1b[1m",          "\x1b[38;5;208m",     "\x1b(B\x1b[m",       "\x1b" "7",
        "\x1b" "8",         "\x1b=",              "\x1b>",              "\x1b F",
        "\x1b#8",           "\x1bM",              "\x9b" "1m",          "\xc2\x9b" "32m",
        "\x1b_apc\x1b\\",   "\x1bPq#0\x1b\\",     "\x1b^pm\x07",        "\x1bXsos\xc2\x9c",
        "\x1b]0;title\x07", "\x1b]8;;http://x/\x1b\\", "\x1b[12\x18",   "\x1b[3\x1a",
        "\x1b[12\x1b[m",    "\x90" "1$r\x1b\\",   "\x9d" "2;t\x07",     "\x1b[?25l",
        "\x1b[>4;2m",       "\x1b[1 q",           "\x18",               "\x1a"};
    return kinds[Below(kinds.size())];
  }

  std::string WithEscapes(const std::string& text) {
    std::string out;
    for (char c : text) {
      if (Below(12) == 0) out += Escape();
      out += c;
    }
    return out;
  }

  std::vector<std::string> Chunks(const std::string& text) {
    std::vector<std::string> out;
    for (size_t i = 0; i < text.size();) {
      const size_t n = Below(3) == 0 ? 1 : 1 + Below(Below(4) == 0 ? 2048 : 24);
      out.push_back(text.substr(i, n));
      i += n;
    }
    return out;
  }

 private:
  std::mt19937_64 rng_;
};

class LeakSink final : public Writer {
 public:
  base::Error Write(std::string_view p) override {
    all.append(p);
    return {};
  }
  std::string all;
};

std::string Stream(const std::vector<store::Item>& items, StreamingWriter::Mode mode,
                   const std::vector<std::string>& chunks) {
  LeakSink sink;
  StreamingWriter w(sink, Views(items), mode);
  for (const std::string& c : chunks) EXPECT_FALSE(w.Write(c));
  EXPECT_FALSE(w.Flush());
  return sink.all;
}

TEST(Leaks, EncodedFilesComeOutWithoutAValueThroughEveryWriter) {
  for (uint64_t seed = 1; seed <= 150; ++seed) {
    Streams rnd(seed);
    std::vector<std::string> values;
    std::vector<store::Item> items;
    for (size_t n = 1 + rnd.Below(3); values.size() < n;) {
      values.push_back(rnd.Value());
      items.push_back(MakeItem("v" + std::to_string(values.size()), values.back()));
    }
    const std::string text = "$ cat .env | encode\n" + rnd.Encoded(rnd.File(values)) + "$ ";
    const std::string coloured = rnd.WithEscapes(text);
    SCOPED_TRACE("seed " + std::to_string(seed));

    const std::string once = Apply(text, Views(items), oracle::System()).Output;
    EXPECT_EQ(findLeak(once, values), "");
    EXPECT_EQ(once, oracle::OracleApply(text, items).output);
    const std::string plain = Stream(items, StreamingWriter::Mode::plain, rnd.Chunks(text));
    EXPECT_EQ(plain, once);
    const std::string piped = Stream(items, StreamingWriter::Mode::ansiAware, rnd.Chunks(text));
    EXPECT_EQ(piped, once);
    const std::string shown =
        Stream(items, StreamingWriter::Mode::ansiAware, rnd.Chunks(coloured));
    EXPECT_EQ(findLeak(shown, values), "");
    EXPECT_EQ(shown, oracle::OracleStream(coloured, items, true).output);
  }
}

// The raw value split by every kind of sequence, one write per byte and in random pieces.
TEST(Leaks, ValuesSplitByAnyControlSequenceAreFound) {
  for (uint64_t seed = 1; seed <= 150; ++seed) {
    Streams rnd(seed);
    const std::string value = rnd.Value();
    const std::vector<store::Item> items = {MakeItem("k", value)};
    std::string text = "k=";
    for (char c : value) {
      text += c;
      if (rnd.Below(6) == 0) text += rnd.Escape();
    }
    text += "\n";
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::string shown =
        Stream(items, StreamingWriter::Mode::ansiAware, rnd.Chunks(text));
    EXPECT_EQ(findLeak(shown, {value}), "");
    EXPECT_EQ(shown, oracle::OracleStream(text, items, true).output);
  }
}

// The leak check itself finds what it is there to find.
TEST(Leaks, TheCheckFindsWrappedValuesAtEveryOffset) {
  const std::string value = "0123456789abcdefghij-value";
  for (size_t offset = 0; offset < 3; ++offset) {
    const std::string file = std::string(offset, 'x') + value + "\n";
    EXPECT_NE(findLeak(Streams::Wrap(base::Base64Encode(file), 7, "\r\n"), {value}), "");
    EXPECT_NE(findLeak(Streams::Wrap(base::HexEncode(file), 5, "\n"), {value}), "");
  }
  EXPECT_NE(findLeak("a" + value.substr(0, 4) + "\x1b[1m" + value.substr(4), {value}), "");
}

}  // namespace
}  // namespace velk::redactor
