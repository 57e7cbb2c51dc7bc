#!/usr/bin/env bash
# Checks the lock annotations (src/base/thread_annotations.hpp) with clang's -Wthread-safety: a
# syntax-only pass over the source files of the packages that use them (a package folder with a
# file that includes the header) that see the header, with each file's own flags from the build
# folder's compile_commands.json. Any finding fails the check. The build folder is configured
# first when it has no compile_commands.json.
#
# g++'s precompiled header is of no use to clang: its flags are dropped, and the shared header is
# precompiled once with clang instead.
#
# Usage: scripts/check-thread-safety.sh [build-folder]   (default: build)
#   CLANGXX  the clang to use (default: clang++-14)
#   JOBS     files checked at once (default: nproc)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
clang="${CLANGXX:-clang++-14}"
jobs="${JOBS:-$(nproc)}"

if ! command -v "$clang" >/dev/null 2>&1; then
  echo "check-thread-safety: $clang not found (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
if [ ! -f "$build/compile_commands.json" ]; then
  cmake -S "$root" -B "$build" -G Ninja >/dev/null
fi

cd "$root"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

packages=$(grep -rl --include='*.hpp' --include='*.cpp' 'base/thread_annotations.hpp' src |
  xargs -n1 dirname | sort -u)

# One line per unit the compiler is given: the unit (absolute), a tab, each source file it
# compiles (absolute), a tab, its compile command (JSON string escapes undone). A unit is a source
# file, or a unity batch (a generated file that includes sources of a target; see
# VELK_UNITY_BUILD), which is checked whole, with the batch's command, as the compiler sees it.
# CMake writes "command" before "file" in every entry, each on a line of its own.
awk '
  function unjson(s) { gsub(/\\"/, "\"", s); gsub(/\\\\/, "\\", s); return s }
  /^ *"command": "/ { sub(/^ *"command": "/, ""); sub(/",? *$/, ""); cmd = unjson($0) }
  /^ *"file": "/ {
    sub(/^ *"file": "/, ""); sub(/",? *$/, ""); f = unjson($0)
    if (f !~ /\/Unity\/unity_[0-9]+_cxx\.cxx$/) { print f "\t" f "\t" cmd; next }
    while ((getline line < f) > 0)
      if (line ~ /^#include "/) {
        sub(/^#include "/, "", line); sub(/".*$/, "", line); print f "\t" line "\t" cmd
      }
    close(f)
  }' "$build/compile_commands.json" >"$work/commands"

# A unit that does not see the header (directly or through others) has nothing to check. The
# build's dependency records say which units see it; a unit without a record (not built yet) is
# checked. The records name files as the compiler was given them (absolute or relative to the
# build folder): made absolute here.
ninja -C "$build" -t deps 2>/dev/null | awk '
  /^[^ ]/ { src = ""; next }
  /^    / {
    if (src == "") { src = $1; print "built\t" src; next }
    if ($1 ~ /(^|\/)src\/base\/thread_annotations\.hpp$/) print "sees\t" src
  }' | sort -u >"$work/deps.rel" || true
cut -f2 "$work/deps.rel" | (cd "$build" && xargs -r -d '\n' realpath -m) |
  paste <(cut -f1 "$work/deps.rel") - >"$work/deps"

declare -A unitCommand
units=()
files=0
for p in $packages; do
  for f in "$p"/*.cpp; do
    line=$(grep -m1 -F $'\t'"$root/$f"$'\t' "$work/commands") || true
    if [ -z "$line" ]; then
      echo "check-thread-safety: $f is not in $build/compile_commands.json (configure again)" >&2
      exit 1
    fi
    unit=${line%%$'\t'*}
    if grep -qxF -- "built	$unit" "$work/deps" && ! grep -qxF -- "sees	$unit" "$work/deps"; then
      continue
    fi
    files=$((files + 1))
    if [ -z "${unitCommand[$unit]+set}" ]; then
      unitCommand[$unit]=${line#*$'\t'*$'\t'}
      units+=("$unit")
    fi
  done
done

if [ ${#units[@]} -eq 0 ]; then
  echo "check-thread-safety: no file uses the annotations"
  exit 0
fi

# The flags clang gets in place of each file's own: no output, no optimisation, no warnings but
# the analysis (the tree is warning-free under g++, which CI builds with), no precompiled header.
clang_flags() {
  local out=() skip="" keep=""
  eval "set -- $1"
  shift # the compiler
  for a in "$@"; do
    if [ -n "$skip" ]; then
      skip=""
      continue
    fi
    if [ -n "$keep" ]; then
      keep=""
      out+=("$a")
      continue
    fi
    case "$a" in
      -o | -c | -include | -MF | -MT | -MQ) skip=1 ;;
      -I | -isystem | -iquote | -idirafter | -D | -U) out+=("$a") keep=1 ;;
      -W* | -O* | -g* | -f* | -M* | -Xclang) ;;
      -*) out+=("$a") ;;
    esac
  done
  printf '%q ' "${out[@]}"
}

# The shared header, precompiled with the flags of the first file (every package has the same
# include path and standard; a file's own -D flags do not reach it).
eval "pch_flags=($(clang_flags "${unitCommand[${units[0]}]}"))"
"$clang" "${pch_flags[@]}" -x c++-header src/pch/pch.hpp -o "$work/pch.hpp.pch"

: >"$work/jobs"
for u in "${units[@]}"; do
  printf '%s -include-pch %q -fsyntax-only -Wno-everything -Wthread-safety -Werror=thread-safety %q\n' \
    "$(clang_flags "${unitCommand[$u]}")" "$work/pch.hpp.pch" "$u" >>"$work/jobs"
done

export clang
status=0
tr '\n' '\0' <"$work/jobs" |
  xargs -0 -P "$jobs" -I{} bash -c 'eval "\"\$clang\" {}"' || status=1
if [ $status -ne 0 ]; then
  echo "check-thread-safety: lock annotations violated (see above)" >&2
  exit 1
fi
echo "check-thread-safety: $files files of $(echo $packages | wc -w) packages, no findings"
