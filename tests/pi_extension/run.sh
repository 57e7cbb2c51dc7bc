#!/bin/sh
# Runs the Pi extension check against the velk executable given as $1; exit 77 means skipped.
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v node >/dev/null 2>&1; then
  echo "SKIPPED: node is not installed (scripts/install-deps.sh installs it)"
  exit 77
fi
exec node "$here/extension_check.mjs" "$1"
