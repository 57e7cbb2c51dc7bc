#!/usr/bin/env bash
# Checks that code below `main` reaches the machine only through the environment it is handed
# (src/base/environment.hpp): the process-wide environment, the process's variables, and the
# free file, clock, random and lookup helpers of `base` are named only inside src/base and by
# src/main.cpp, which hands the process's environment down.
#
# It fails, listing each line, when a file under src/ outside src/base (and other than
# src/main.cpp) calls
#   - `base::Env()`, `std::getenv`/`getenv`, `secure_getenv`;
#   - a free helper that has an environment member instead: `base::Now`, `base::Time::Now`,
#     `base::ReadFile`, `base::WriteFileAtomic`, `base::MkdirAll`, `base::Stat`, `base::Lstat`,
#     `base::Exists`, `base::Remove`, `base::EvalSymlinks`, `base::Abs`, `base::SyncDir`,
#     `base::LookPath`, `base::UserHomeDir`, `base::UserConfigDir`, `base::Environ`,
#     `base::FillRandom`, `base::RandomBytes`, or `base::RandomHex` without a random source.
#
# Usage: scripts/check-env-access.sh [source-root]   (default: the repository this script is in)
set -euo pipefail

root=${1:-"$(cd "$(dirname "$0")/.." && pwd)"}
src="$root/src"
[[ -d "$src" ]] || { echo "no source tree at $src" >&2; exit 2; }

helpers='Env|Now|Time::Now|ReadFile|WriteFileAtomic|MkdirAll|Stat|Lstat|Exists|Remove|EvalSymlinks|Abs|SyncDir|LookPath|UserHomeDir|UserConfigDir|Environ|FillRandom|RandomBytes'
pattern="(^|[^[:alnum:]_:])(base::($helpers)\(|(std::)?(secure_)?getenv\(|base::RandomHex\([^,()]*\))"

found=$(cd "$src" && grep -rnE --include='*.cpp' --include='*.hpp' "$pattern" . |
  sed 's#^\./##' | grep -vE '^(base/|main\.cpp:)' | grep -vE '^[^:]+:[0-9]+:[[:space:]]*//' || true)
if [[ -n "$found" ]]; then
  echo "code below main reaches the machine past its environment:" >&2
  echo "$found" | sed 's/^/  src\//' >&2
  exit 1
fi
echo "every file below main reaches the machine through its environment"
