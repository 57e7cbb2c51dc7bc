#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/secretops/redact_cmd.hpp"
#include "app/ttyutil/ttyutil.hpp"
#include "base/environment.hpp"
#include "redactor/redactor.hpp"

namespace velk::app::secretops {
namespace {

struct Value {
  std::string name, value;
};

std::vector<redactor::Secret> Secrets(const std::vector<Value>& values) {
  std::vector<redactor::Secret> out;
  for (const Value& v : values) out.push_back({v.name, v.value, true});
  return out;
}

// The command gives what one-shot redaction of the whole input gives, also for values that can
// meet a marker and for large inputs.
TEST(RedactStream, GivesTheBytesOfOneShotRedaction) {
  const std::string big = [] {
    std::string s;
    while (s.size() < (3u << 20)) s += "log line TOKEN-abc-123 and dG9rZW4tdmFsdWU= end\n";
    return s;
  }();
  struct Case {
    std::string name;
    std::vector<Value> values;
    std::string input;
  };
  const std::vector<Case> cases = {
      {"empty input", {{"A", "TOKEN-abc-123"}}, ""},
      {"no values", {}, "TOKEN-abc-123\n"},
      {"raw and encoded",
       {{"A", "TOKEN-abc-123"}, {"B", "token-value"}},
       "x TOKEN-abc-123 y dG9rZW4tdmFsdWU= z 544F4B454E2D6162632D313233"},
      {"no final newline", {{"A", "TOKEN-abc-123"}}, "a TOKEN-abc-12"},
      {"value with a bracket",
       {{"A", "ab]cdefg"}, {"B", "REDACTED]"}},
       "ab]cdefg [REDACTED]] REDACTED]"},
      {"value inside a marker", {{"A", "EDACTED_"}, {"B", "x[REDACTED_"}}, "x[REDACTED_B64]"},
      {"large", {{"A", "TOKEN-abc-123"}, {"B", "token-value"}}, big},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<redactor::Secret> secrets = Secrets(c.values);
    std::istringstream in(c.input);
    std::ostringstream out;
    ASSERT_FALSE(redactStream(in, out, secrets));
    EXPECT_TRUE(out.str() == redactor::Apply(c.input, secrets, base::Environment::System()).Output);
  }
}

// Reads what `fd` gives until `want` is complete; false after two minutes without it.
bool ReadUntil(int fd, std::string& got, const std::string& want) {
  char buf[4096];
  while (got.size() < want.size()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 120000) <= 0) return false;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return got == want;
}

// Like `tail -f | velk redact`: each line is written out as soon as it arrived, before the
// input ends.
TEST(RedactStream, WritesOutputAsTheInputArrives) {
  int inPipe[2], outPipe[2];
  ASSERT_EQ(::pipe2(inPipe, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(outPipe, O_CLOEXEC), 0);
  // The secrets borrow from `values`, which must outlive the worker.
  const std::vector<Value> values = {{"A", "TOKEN-abc-123"}};
  const std::vector<redactor::Secret> secrets = Secrets(values);
  base::Error err;
  std::thread worker([&] {
    ttyutil::FdIStream in(inPipe[0]);
    ttyutil::FdOStream out(outPipe[1]);
    err = redactStream(in, out, secrets);
    ::close(outPipe[1]);
  });
  std::string got;
  ASSERT_EQ(::write(inPipe[1], "first line\n", 11), 11);
  EXPECT_TRUE(ReadUntil(outPipe[0], got, "first line\n")) << got;
  ASSERT_EQ(::write(inPipe[1], "key TOKEN-abc-123\nkey TOK", 25), 25);
  EXPECT_TRUE(ReadUntil(outPipe[0], got, "first line\nkey [REDACTED]\nkey ")) << got;
  ASSERT_EQ(::write(inPipe[1], "EN-abc-123", 10), 10);
  ::close(inPipe[1]);
  worker.join();
  EXPECT_FALSE(err);
  EXPECT_TRUE(ReadUntil(outPipe[0], got, "first line\nkey [REDACTED]\nkey [REDACTED]")) << got;
  ::close(inPipe[0]);
  ::close(outPipe[0]);
}

}  // namespace
}  // namespace velk::app::secretops
