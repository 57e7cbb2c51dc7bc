#!/bin/sh
# Runs the SDK client against the velk executable given as $1; exit 77 means skipped.
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v node >/dev/null 2>&1; then
  echo "SKIPPED: node is not installed (scripts/install-deps.sh installs it)"
  exit 77
fi
if [ ! -d "$here/node_modules/@modelcontextprotocol/sdk" ]; then
  echo "SKIPPED: the MCP SDK is not installed; run npm ci in $here (scripts/install-deps.sh does)"
  exit 77
fi
exec node "$here/client.mjs" "$1"
