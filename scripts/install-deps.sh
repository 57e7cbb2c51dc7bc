#!/usr/bin/env bash
# Installs exactly the packages velk builds with, and only those that are missing. With --test it
# adds what the tests need besides: zsh and fish (the tests of the launcher PATH block in each
# shell's own start-up file), Node.js and the MCP client test's npm packages. Building velk itself
# never needs npm. With --thread-safety it adds clang, which only the lock annotation check
# (scripts/check-thread-safety.sh) uses: velk itself builds with g++.
#
# Usage: scripts/install-deps.sh [--check] [--test] [--thread-safety]
#   --check          install nothing; exit 0 when everything asked for is present, 1 otherwise
#   --test           the test dependencies too
#   --thread-safety  the lock annotation check's compiler too
set -euo pipefail

check=false
tests=false
analysis=false
for arg in "$@"; do
  case "$arg" in
    --check) check=true ;;
    --test) tests=true ;;
    --thread-safety) analysis=true ;;
    *)
      echo "usage: scripts/install-deps.sh [--check] [--test] [--thread-safety]" >&2
      exit 2
      ;;
  esac
done

packages=(
  g++ cmake ninja-build ccache pkg-config git
  openssl libssl-dev libsodium-dev libargon2-dev nlohmann-json3-dev libexpected-dev libfmt-dev
  libre2-dev libcurl4-openssl-dev libarchive-dev libhyperscan-dev
  libboost1.81-dev libgtest-dev libgmock-dev libbenchmark-dev
)
if $tests; then
  packages+=(zsh fish)
fi
if $analysis; then
  packages+=(clang-14)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Node.js and npm run the MCP client test; Debian's packages only where the commands are missing
# (an image that ships its own Node.js keeps it: Debian's npm would conflict with it).
if $tests && { ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; }; then
  missing+=(nodejs npm)
fi

# The MCP client test's pinned packages (package-lock.json).
client_dir="$(cd "$(dirname "$0")/.." && pwd)/tests/mcp_client"
client_ready() {
  ! $tests || [ -d "$client_dir/node_modules/@modelcontextprotocol/sdk" ]
}

if $check; then
  [ ${#missing[@]} -eq 0 ] && client_ready
  exit $?
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}" >&2
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
  fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if ! client_ready; then
  echo "installing the MCP client test's npm packages" >&2
  (cd "$client_dir" && npm ci --no-audit --no-fund)
fi
