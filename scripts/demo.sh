#!/usr/bin/env bash
# The main road of velk in a throwaway home: create a vault, store a secret, bind a throwaway
# git project, run a command that prints the secret (the output comes back redacted) and show
# the audit trail. Nothing outside the temporary directory is touched; the daemon that the run
# starts is stopped at the end.
#
# Usage: scripts/demo.sh [path/to/velk]
set -euo pipefail

velk_bin=${1:-build/velk}
if [[ ! -x $velk_bin ]]; then
  echo "demo: $velk_bin is not an executable; run 'make' first" >&2
  exit 1
fi
velk_bin=$(cd "$(dirname "$velk_bin")" && pwd)/$(basename "$velk_bin")

demo_dir=$(mktemp -d "${TMPDIR:-/tmp}/velk-demo.XXXXXX")
export VELK_HOME=$demo_dir/velk-home
export HOME=$demo_dir/home
export XDG_CONFIG_HOME=$demo_dir/config
export VELK_TELEMETRY_DISABLED=1
unset VELK_SOCKET VELK_SESSION_TOKEN VELK_TEST
# A throwaway master password for a throwaway vault.
VELK_MASTER_PASSWORD="demo-$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
export VELK_MASTER_PASSWORD
mkdir -p "$HOME"

cleanup() {
  "$velk_bin" daemon stop >/dev/null 2>&1 || true
  rm -rf "$demo_dir"
}
trap cleanup EXIT

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
show() {
  printf '$ %s\n' "$*"
  "$@"
}
velk() { "$velk_bin" "$@"; }

step "1. Create a vault (home: $VELK_HOME)"
show velk init

step "2. Bind a throwaway git project"
project=$demo_dir/project
mkdir -p "$project"
git init -q "$project"
cd "$project"
echo "project: $project"

step "3. Store a secret and expose it to the project as @DEMO_API_TOKEN"
secret="demo-token-$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
echo "the secret value (shown here once, so you can look for it below): $secret"
printf '$ printf %%s "$secret" | velk secret add DEMO_API_TOKEN --from-stdin --expose=always\n'
printf %s "$secret" | velk secret add DEMO_API_TOKEN --from-stdin --expose=always

step "4. Run a command that prints the secret, through the broker"
child='echo "token:  $DEMO_API_TOKEN"; printf "base64: "; printf %s "$DEMO_API_TOKEN" | base64'
printf "\$ velk run --env DEMO_API_TOKEN=@DEMO_API_TOKEN --grant-project once -- sh -c '%s'\n" "$child"
output=$(velk run --env DEMO_API_TOKEN=@DEMO_API_TOKEN --grant-project once -- sh -c "$child")
printf '%s\n' "$output"
if [[ $output == *"$secret"* ]]; then
  echo "demo: the secret reached the output in clear" >&2
  exit 1
fi
echo "-> the child received the value; its output came back redacted"

step "5. The audit trail"
show velk audit tail -n 10
echo "the \"run\" event, as one hash-chained JSON line (sensitive details masked):"
velk audit tail --all --json | grep '"type":"run"' | tail -n 1
if velk audit verify >/dev/null 2>&1; then
  echo "-> the audit log verifies"
fi

step "6. Stop the daemon"
show velk daemon stop
