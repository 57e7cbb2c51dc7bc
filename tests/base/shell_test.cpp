/*
 * Checks two helpers for shell text: one turns a string into a single shell word, the other judges
 * from its content whether a launcher script is whole, cut short or somebody else's. Both are pure
 * functions of their arguments, so tables of text suffice and no shell is run.
 */
#include "base/shell.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velk::base {
namespace {

TEST(ShellWord, QuotesAllButPlainWords) {
  struct Case {
    std::string name, in, want;
  };
  // An empty string needs its quotes or the word would vanish from the command line. A single
  // quote cannot be escaped inside single quotes, so it's closes them, adds \' and reopens them:
  // 'it'\''s'.
  const std::vector<Case> cases = {
      {"plain name", "API_KEY", "API_KEY"},
      {"every safe punctuation", "a_b-c.d/e:f@g%h+i=j,k", "a_b-c.d/e:f@g%h+i=j,k"},
      {"empty is quoted", "", "''"},
      {"blank", "two words", "'two words'"},
      {"command separator", "X;rm -rf ~", "'X;rm -rf ~'"},
      {"substitution", "$(id)", "'$(id)'"},
      {"single quote", "it's", "'it'\\''s'"},
      {"non-ascii", "h\u00e9", "'h\u00e9'"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShellWord(c.in), c.want) << c.name;
}

TEST(ClassifyManagedScript, TellsWholeCutShortAndForeignFilesApart) {
  constexpr std::string_view kMarker = "# velk-managed launcher";
  const std::string whole =
      "#!/usr/bin/env bash\n# velk-managed launcher\nset -euo pipefail\nexec 'velk' app run "
      "'x' \"$@\"\n";
  struct Case {
    std::string name, text;
    ManagedScript want;
  };
  // Completeness hangs on the exec line including its newline: dropping just the last byte makes
  // the script torn, while text added after it changes nothing. An empty file could be the start
  // of any script and counts as torn, but a lone newline already differs from the shebang and is
  // foreign.
  const std::vector<Case> cases = {
      {"whole script", whole, ManagedScript::complete},
      {"whole script edited after its exec line", whole + "# mine\n", ManagedScript::complete},
      {"empty file", "", ManagedScript::torn},
      {"cut inside the shebang", "#!/usr/bin/en", ManagedScript::torn},
      {"cut inside the marker", "#!/usr/bin/env bash\n# velk-man", ManagedScript::torn},
      {"cut before the exec line", whole.substr(0, whole.find("exec")), ManagedScript::torn},
      {"cut inside the exec line", whole.substr(0, whole.size() - 1), ManagedScript::torn},
      {"someone's own script", "#!/bin/sh\necho mine\n", ManagedScript::foreign},
      {"a lone newline", "\n", ManagedScript::foreign},
      {"same shebang, other content", "#!/usr/bin/env bash\necho mine\n", ManagedScript::foreign},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyManagedScript(c.text, kMarker), c.want) << c.name;
}

}  // namespace
}  // namespace velk::base
