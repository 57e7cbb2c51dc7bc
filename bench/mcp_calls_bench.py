#!/usr/bin/env python3
"""What one further tool call costs an agent: `velk mcp` as a process against a real daemon.

A scratch home with a vault (the real key derivation), a git project with VELK_BENCH_ITEMS
(default 10) exposed values, and one `velk mcp` process that serves every call, as an agent keeps
it. After a warm-up (the first call derives the key, starts the daemon and opens the session), the
calls below alternate for VELK_BENCH_ROUNDS rounds (default 200) and each is timed from the
request line written to the reply line read:

  velk_status                      the baseline: no vault, no daemon
  velk_list                        project lease already active in the session
  velk_list grant_project=session  the same, re-approving the active session lease
  velk_run true                    a brokered run of `true`

Reported per call: the median and the 90th percentile in ms, the median's excess over
velk_status in ms, and its ratio to velk_status. A further velk_list should cost at most 5 ms
more than velk_status. The vault file's identity (inode, size, mtime) is compared before and after
a further pass of the calls that change nothing, and, when strace is installed, the fsync and
fdatasync calls of the server during that pass are counted (outside the timed rounds): both must
show no write.

Usage: bench/mcp_calls_bench.py [path/to/velk]   (default build/velk)
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

velk = os.path.realpath(sys.argv[1] if len(sys.argv) > 1 else "build/velk")
items = int(os.environ.get("VELK_BENCH_ITEMS", "10"))
rounds = int(os.environ.get("VELK_BENCH_ROUNDS", "200"))

tmp = tempfile.mkdtemp(prefix="velk-mcp-calls-")
project = os.path.join(tmp, "project")
os.makedirs(os.path.join(tmp, "home"))
os.makedirs(project)
env = {
    "PATH": "/usr/bin:/bin",
    "HOME": os.path.join(tmp, "home"),
    "XDG_CONFIG_HOME": os.path.join(tmp, "config"),
    "VELK_HOME": os.path.join(tmp, "velk-home"),
    "VELK_MASTER_PASSWORD": "a benchmark master password",
    "VELK_TELEMETRY_DISABLED": "1",
    "LANG": "C",
}


def run(*args, stdin=None):
    subprocess.run([velk, *args], cwd=project, env=env, input=stdin, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


server = None
try:
    subprocess.run(["git", "init", "-q", project], check=True)
    run("init")
    for i in range(items):
        run("secret", "add", f"ITEM_{i}", "--from-stdin", "--expose=always",
            stdin=f"bench-value-{i}-0123456789".encode())

    server = subprocess.Popen([velk, "mcp"], cwd=project, env=env, stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=0)
    next_id = 0

    def call(name, arguments):
        global next_id
        next_id += 1
        line = json.dumps({"jsonrpc": "2.0", "id": next_id, "method": "tools/call",
                           "params": {"name": name, "arguments": arguments}}) + "\n"
        start = time.perf_counter()
        server.stdin.write(line.encode())
        reply = server.stdout.readline()
        took = time.perf_counter() - start
        msg = json.loads(reply)
        if "error" in msg or msg["result"].get("isError"):
            sys.exit(f"{name} failed: {reply!r}")
        return took * 1000

    calls = {
        "velk_status": ("velk_status", {}),
        "velk_list": ("velk_list", {"project_root": project}),
        "velk_list grant_project=session": (
            "velk_list", {"project_root": project, "grant_project": "session"}),
        "velk_run true": ("velk_run", {"project_root": project, "command": ["true"]}),
    }
    call("velk_list", {"project_root": project, "grant_project": "session"})  # warm-up
    for _ in range(5):
        for name, args in calls.values():
            call(name, args)

    vault = os.path.join(env["VELK_HOME"], "vault.json.enc")
    quiet = ["velk_status", "velk_list", "velk_list grant_project=session"]

    def identity():
        st = os.stat(vault)
        return (st.st_ino, st.st_size, st.st_mtime_ns)

    times = {name: [] for name in calls}
    for _ in range(rounds):
        for name in quiet:
            times[name].append(call(*calls[name]))

    # A separate pass of the calls that change nothing, watched: the tracer slows every system
    # call, so it stays out of the timed rounds.
    tracer = None
    trace_log = os.path.join(tmp, "fsync.trace")
    if shutil.which("strace"):
        tracer = subprocess.Popen(["strace", "-f", "-qq", "-e", "trace=fsync,fdatasync", "-o",
                                   trace_log, "-p", str(server.pid)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)
    before = identity()
    for _ in range(20):
        for name in quiet:
            call(*calls[name])
    after = identity()
    fsyncs = None
    if tracer:
        time.sleep(0.2)
        tracer.terminate()
        tracer.wait()
        with open(trace_log) as f:
            fsyncs = sum(1 for line in f if "fsync(" in line or "fdatasync(" in line)
    for _ in range(rounds):
        times["velk_run true"].append(call(*calls["velk_run true"]))

    base = statistics.median(times["velk_status"])
    print(f"velk mcp, {items} stored values, {rounds} calls each")
    print(f"{'call':36} {'median ms':>10} {'p90 ms':>8} {'+ms vs status':>14} {'x status':>9}")
    for name, t in times.items():
        med = statistics.median(t)
        p90 = statistics.quantiles(t, n=10)[-1]
        print(f"{name:36} {med:10.3f} {p90:8.3f} {med - base:14.3f} {med / base:9.1f}")
    print(f"vault file rewritten by the listing calls: {'no' if before == after else 'YES'}")
    if fsyncs is not None:
        print(f"fsync/fdatasync calls of the server during the listing calls: {fsyncs}")
    else:
        print("fsync count: strace is not installed")
finally:
    if server:
        server.stdin.close()
        server.wait()
    subprocess.run([velk, "daemon", "stop"], cwd=project, env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    shutil.rmtree(tmp, ignore_errors=True)
