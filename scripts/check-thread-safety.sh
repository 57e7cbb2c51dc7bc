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
# A file that does not see the header (directly or through others) has nothing to check. The
# build's dependency records say which files see it; a file without a record (not built yet) is
# checked. The records name files as the compiler was given them: absolute or relative to the
# build folder.
ninja -C "$build" -t deps 2>/dev/null | awk '
  /^[^ ]/ { src = ""; next }
  /^    / {
    if (src == "") { src = $1; print "built\t" src; next }
    if ($1 ~ /(^|\/)src\/base\/thread_annotations\.hpp$/) print "sees\t" src
  }' | sort -u >"$work/deps" || true
files=()
for p in $packages; do
  for f in "$p"/*.cpp; do
    pattern="(.*/)?${f//./\\.}\$"
    if grep -qE -- "^sees	$pattern" "$work/deps" || ! grep -qE -- "^built	$pattern" "$work/deps"; then
      files+=("$f")
    fi
  done
done

if [ ${#files[@]} -eq 0 ]; then
  echo "check-thread-safety: no file uses the annotations"
  exit 0
fi

# One line per source file: the file, a tab, its compile command (JSON string escapes undone).
# CMake writes "command" before "file" in every entry, each on a line of its own. A unity batch
# (a generated file that includes the target's sources; see VELK_UNITY_BUILD) stands for each
# file it includes, with the batch's command.
awk -v root="$root/" '
  function unjson(s) { gsub(/\\"/, "\"", s); gsub(/\\\\/, "\\", s); return s }
  function emit(f) {
    if (index(f, root) == 1) f = substr(f, length(root) + 1)
    print f "\t" cmd
  }
  /^ *"command": "/ { sub(/^ *"command": "/, ""); sub(/",? *$/, ""); cmd = unjson($0) }
  /^ *"file": "/ {
    sub(/^ *"file": "/, ""); sub(/",? *$/, ""); f = unjson($0)
    if (f !~ /\/Unity\/unity_[0-9]+_cxx\.cxx$/) { emit(f); next }
    while ((getline line < f) > 0)
      if (line ~ /^#include "/) { sub(/^#include "/, "", line); sub(/".*$/, "", line); emit(line) }
    close(f)
  }' "$build/compile_commands.json" >"$work/commands"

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
first=$(grep -m1 -F "${files[0]}"$'\t' "$work/commands" | cut -f2-)
if [ -z "$first" ]; then
  echo "check-thread-safety: ${files[0]} is not in $build/compile_commands.json" >&2
  exit 1
fi
eval "pch_flags=($(clang_flags "$first"))"
"$clang" "${pch_flags[@]}" -x c++-header src/pch/pch.hpp -o "$work/pch.hpp.pch"

: >"$work/jobs"
for f in "${files[@]}"; do
  cmd=$(grep -m1 -F "$f"$'\t' "$work/commands" | cut -f2-) || true
  if [ -z "$cmd" ]; then
    echo "check-thread-safety: $f is not in $build/compile_commands.json (configure again)" >&2
    exit 1
  fi
  printf '%s -include-pch %q -fsyntax-only -Wno-everything -Wthread-safety -Werror=thread-safety %q\n' \
    "$(clang_flags "$cmd")" "$work/pch.hpp.pch" "$f" >>"$work/jobs"
done

export clang
status=0
tr '\n' '\0' <"$work/jobs" |
  xargs -0 -P "$jobs" -I{} bash -c 'eval "\"\$clang\" {}"' || status=1
if [ $status -ne 0 ]; then
  echo "check-thread-safety: lock annotations violated (see above)" >&2
  exit 1
fi
echo "check-thread-safety: ${#files[@]} files of $(echo $packages | wc -w) packages, no findings"
