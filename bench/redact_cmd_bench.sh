#!/bin/sh
# `velk redact` as a filter: throughput and peak resident memory over VELK_BENCH_REDACT_MIB MiB
# (default 1024) of log-like text holding a few secrets, with 1 and with 1,000 stored values,
# and the delay until the first line of a slow producer comes out.
# Usage: bench/redact_cmd_bench.sh [path/to/velk]   (default build/velk)
set -eu
velk=$(realpath "${1:-build/velk}")
mib=${VELK_BENCH_REDACT_MIB:-1024}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM

python3 - "$tmp" <<'PY'
import random, sys
tmp = sys.argv[1]
rng = random.Random(7)
alpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_/+"
values = ["".join(rng.choice(alpha) for _ in range(20 + rng.randrange(41))) for _ in range(1000)]
for n in (1, 1000):
    with open(f"{tmp}/values{n}.env", "w") as f:
        for i, v in enumerate(values[:n]):
            f.write(f"ITEM_{i}={v}\n")
words = ["GET", "/api/v1/items", "200", "ms", "user", "cache", "miss", "retry", "ok",
         "worker-3", "queued", "2026-01-02T03:04:05Z"]
out = []
size = 0
while size < 4 << 20:
    w = rng.choice(words) + ("\n" if rng.randrange(10) == 0 else " ")
    out.append(w)
    size += len(w)
block = "".join(out)
for k in range(8):
    at = rng.randrange(len(block) - 100)
    block = block[:at] + values[rng.randrange(1)] + block[at:]
with open(f"{tmp}/block", "w") as f:
    f.write(block[: 4 << 20])
PY

# The input is written to a file first and fed by one `cat`: a shell loop of many `cat`s is
# slower than the redaction it would measure.
i=0
while [ "$i" -lt $((mib / 4)) ]; do cat "$tmp/block"; i=$((i + 1)); done >"$tmp/input"
feed() {
  cat "$tmp/input"
}

export VELK_TELEMETRY_DISABLED=1 VELK_MASTER_PASSWORD=bench-password LANG=C
for n in 1 1000; do
  export VELK_HOME="$tmp/home$n" HOME="$tmp/h$n" XDG_CONFIG_HOME="$tmp/c$n"
  mkdir -p "$HOME" "$XDG_CONFIG_HOME"
  "$velk" init >/dev/null
  "$velk" import "$tmp/values$n.env" >/dev/null
  # Opening the vault (key derivation) is timed on its own and taken off.
  start=$(date +%s.%N)
  "$velk" redact </dev/null >/dev/null
  opened=$(date +%s.%N)
  # Peak RSS includes the key derivation's working memory (freed once the vault is open);
  # the resident size while redacting is sampled from /proc every 50 ms. The input starts after
  # one second, by which time the vault is open; that second is taken off.
  (sleep 1; feed) | /usr/bin/time -f "%M" -o "$tmp/rss" "$velk" redact >/dev/null &
  pid=$!
  streaming=0
  sleep 0.9
  while kill -0 "$pid" 2>/dev/null; do
    for child in $(pgrep -P "$pid" -x velk) "$pid"; do
      rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$child/status" 2>/dev/null || true)
      comm=$(cat "/proc/$child/comm" 2>/dev/null || true)
      if [ "$comm" = velk ] && [ -n "$rss" ] && [ "$rss" -gt "$streaming" ]; then streaming=$rss; fi
    done
    sleep 0.05
  done
  wait "$pid"
  end=$(date +%s.%N)
  python3 -c "import sys; o=float(sys.argv[2])-float(sys.argv[1]); s=float(sys.argv[3])-float(sys.argv[2])-max(o,1.0); print(f'values={sys.argv[5]:>5}  {int(sys.argv[4])} MiB in {s:.2f} s after {o:.2f} s of opening: {int(sys.argv[4])/1024/s:.2f} GiB/s, peak RSS {int(sys.argv[6])/1024:.1f} MiB (with the key derivation), resident while redacting {int(sys.argv[7])/1024:.1f} MiB')" \
    "$start" "$opened" "$end" "$mib" "$n" "$(cat "$tmp/rss")" "$streaming"
done

# A producer that writes one line and then waits: the line must come out before it ends.
start=$(date +%s.%N)
(printf 'first line\n'; sleep 3) | "$velk" redact | (read -r line; date +%s.%N >"$tmp/first")
python3 -c "import sys; print(f'first line after {float(sys.argv[2])-float(sys.argv[1]):.2f} s (the producer ran 3 s)')" \
  "$start" "$(cat "$tmp/first")"
