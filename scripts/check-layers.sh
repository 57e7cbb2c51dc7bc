#!/usr/bin/env bash
# Checks that every package under src/ includes only packages below it and declares exactly the
# packages it includes.
#
# A package is a folder under src/ with a CMakeLists.txt that calls
# `velk_package(<name> DEPS ... [LIBS ...])`; its name is its path under src/ with "/" written
# as "_" (src/app/secretops is `app_secretops`). The package of an include "<dir>/<file>" is
# named the same way from <dir> ("app/secretops/deps.hpp" is `app_secretops`, "store/state.hpp"
# is `store`); an include without a folder is the including package's own file. Only a package's
# own .cpp and .hpp files count, not those of the packages in its sub-folders.
#
# It fails, listing each fault, when
#   - a package includes another package it does not name in DEPS (file:line),
#   - a package names in DEPS a package none of its files includes,
#   - a package includes or names a package that is not in a lower layer than its own
#     (a cycle always has such an edge, so cycles fail here too),
#   - a package is missing from the layers below or its velk_package name is not its folder's.
#
# Usage: scripts/check-layers.sh [source-root]   (default: the repository this script is in)
set -euo pipefail

root=${1:-"$(cd "$(dirname "$0")/.." && pwd)"}
src="$root/src"

# The layers, lowest first. A package may include only packages of a lower layer; packages of
# one layer are independent of each other.
layers=(
  "base"
  "paths gitsafe envmap approvals leases jsonwire dashboard redactor profiles agentconfig https"
  "audit hooks runner reposcan integrations telemetry release"
  "auditlog store"
  "httpapi accessmatrix reveal"
  "projectcontext brokerstate"
  "daemonclient"
  "broker"
  "httproutes"
  "daemon"
  "brokerops"
  "mcp app_ttyutil"
  "app_ui"
  "app_cli"
  "app_auditops app_vaultops app_runtimeops app_agentops app_appops app_adminops"
  "app_secretops app_sessionops"
  "app_execops"
  "app_projectops app_doctorops"
  "app_bootstrapops app_setupops"
  "app"
)

declare -A layerOf=()
for i in "${!layers[@]}"; do
  for p in ${layers[$i]}; do layerOf[$p]=$i; done
done

faults=0
fault() {
  echo "check-layers: $*" >&2
  faults=$((faults + 1))
}

# Package name -> its folder and its declared dependencies.
declare -A dirOf=() depsOf=()
while IFS= read -r list; do
  dir=$(dirname "$list")
  rel=${dir#"$src"/}
  want=${rel//\//_}
  call=$(tr '\n' ' ' <"$list" | grep -o 'velk_package([^)]*)' | head -n 1 || true)
  if [[ -z $call ]]; then
    fault "${list#"$root"/}: no velk_package(...) call"
    continue
  fi
  read -r -a words <<<"$(sed 's/^velk_package(//; s/)$//' <<<"$call")"
  name=${words[0]}
  if [[ $name != "$want" ]]; then
    fault "${list#"$root"/}: package is named $name, its folder makes it $want"
  fi
  deps=() section=""
  for w in "${words[@]:1}"; do
    case $w in
      DEPS | LIBS) section=$w ;;
      *) [[ $section == DEPS ]] && deps+=("$w") ;;
    esac
  done
  dirOf[$want]=$dir
  depsOf[$want]="${deps[*]}"
done < <(find "$src" -mindepth 2 -name CMakeLists.txt | sort)

for pkg in $(printf '%s\n' "${!dirOf[@]}" | sort); do
  if [[ -z ${layerOf[$pkg]+x} ]]; then
    fault "package $pkg is in no layer: add it to the layers in scripts/check-layers.sh"
    continue
  fi
  mine=${layerOf[$pkg]}
  declare -A declared=() used=()
  for d in ${depsOf[$pkg]}; do
    declared[$d]=1
    if [[ -z ${dirOf[$d]+x} ]]; then
      fault "package $pkg declares $d, which is not a package"
    elif [[ -n ${layerOf[$d]+x} ]] && ((layerOf[$d] >= mine)); then
      fault "package $pkg declares $d, which is not below it"
    fi
  done

  # "file:line:package" for each include of another package.
  while IFS=: read -r file line inc; do
    [[ -z $file ]] && continue
    used[$inc]=1
    where="${file#"$root"/}:$line"
    if [[ -n ${layerOf[$inc]+x} ]] && ((layerOf[$inc] >= mine)); then
      fault "$where: package $pkg includes $inc, which is not below it"
    fi
    if [[ -z ${declared[$inc]+x} ]]; then
      fault "$where: package $pkg includes $inc, which it does not declare in DEPS"
    fi
  done < <(
    # shellcheck disable=SC2016 # the single quotes hold an awk program
    find "${dirOf[$pkg]}" -maxdepth 1 -type f \( -name '*.cpp' -o -name '*.hpp' \) | sort |
      xargs -r awk -v self="$pkg" -v known=" ${!dirOf[*]} " '
        match($0, /^[ \t]*#[ \t]*include[ \t]*"[^"]+"/) {
          path = substr($0, RSTART, RLENGTH)
          sub(/^[^"]*"/, "", path)
          sub(/"$/, "", path)
          n = split(path, part, "/")
          if (n < 2) next
          inc = part[1]
          for (i = 2; i < n; i++) inc = inc "_" part[i]
          if (inc != self && index(known, " " inc " ") > 0) print FILENAME ":" FNR ":" inc
        }'
  )

  for d in ${depsOf[$pkg]}; do
    if [[ -n ${dirOf[$d]+x} && -z ${used[$d]+x} ]]; then
      fault "package $pkg declares $d in DEPS but includes nothing of it"
    fi
  done
  unset declared used
done

if ((faults > 0)); then
  echo "check-layers: $faults fault(s)" >&2
  exit 1
fi
echo "check-layers: ${#dirOf[@]} packages, every include points down and is declared"
