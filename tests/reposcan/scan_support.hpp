// Items, scan results and a git scratch fixture shared by the scanner tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "../hooks/git_fixture.hpp"
#include "reposcan/reposcan.hpp"
#include "store/state.hpp"

namespace velk::reposcan {

inline store::Item MakeItem(std::string name, base::SecretString value,
                            std::string classification = "") {
  store::Item item;
  item.Name = std::move(name);
  item.Kind = "kv";
  item.Value = std::move(value);
  item.Classification = std::move(classification);
  return item;
}

// The scanner's views of `items`, which must outlive them.
inline std::vector<redactor::Secret> Views(const std::vector<store::Item>& items) {
  return redactor::Secrets(items);
}

using PathAndName = std::pair<std::string, std::string>;

inline std::vector<PathAndName> MatchList(const Result& r) {
  std::vector<PathAndName> out;
  for (const Match& m : r.Matches) out.emplace_back(m.Path, m.ItemName);
  return out;
}

// (path, reason) of every issue, in order.
inline std::vector<PathAndName> IssueList(const Result& r) {
  std::vector<PathAndName> out;
  for (const Issue& i : r.Issues) out.emplace_back(i.Path, i.Reason);
  return out;
}

inline std::vector<std::pair<std::string, int64_t>> SkipList(const Result& r) {
  std::vector<std::pair<std::string, int64_t>> out;
  for (const Skipped& s : r.Skipped) {
    EXPECT_EQ(s.Reason, "over_max_bytes");
    out.emplace_back(s.Path, s.Size);
  }
  return out;
}

// Two stored secrets and a configuration value used across the tests.
inline const std::string kAlpha = "alpha-Secret-9f2c71";
inline const std::string kBravo = "bravo/Token+Zq83";

class ScanTest : public testsupport::GitScratchTest {
 protected:
  // A directory outside any repository.
  std::string PlainDir(const std::string& name) {
    std::string dir = base::JoinPath(tmp_, name);
    EXPECT_FALSE(base::MkdirAll(dir));
    return dir;
  }
  // git's output (trimmed) for a query that must succeed.
  std::string GitOut(const std::string& dir, const std::vector<std::string>& args) {
    base::RunResult res = RunGit(dir, args);
    EXPECT_TRUE(res.status.Success()) << res.err;
    return base::TrimSpace(res.out);
  }
  std::vector<store::Item> items_ = {MakeItem("ALPHA", kAlpha), MakeItem("BRAVO", kBravo)};
  std::vector<redactor::Secret> secrets_ = Views(items_);
};

}  // namespace velk::reposcan
