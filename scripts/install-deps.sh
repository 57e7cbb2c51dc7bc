#!/usr/bin/env bash
# Installs exactly the packages velk builds and tests with, and only those that are missing.
set -euo pipefail

packages=(
  g++ cmake ninja-build ccache pkg-config git
  libssl-dev libsodium-dev libargon2-dev nlohmann-json3-dev libexpected-dev libfmt-dev
  libre2-dev libcurl4-openssl-dev libarchive-dev libhyperscan-dev
  libgtest-dev libgmock-dev libbenchmark-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${1:-}" = "--check" ]; then
  [ ${#missing[@]} -eq 0 ]
  exit $?
fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}" >&2
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
