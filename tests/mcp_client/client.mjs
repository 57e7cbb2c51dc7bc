// Spawns `velk mcp` through the SDK's stdio transport in a scratch home with a vault, a git
// project and one exposed secret, and checks what an agent sees.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, realpathSync, rmSync, mkdirSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const velk = process.argv[2];
const secret = "sdk-client-secret-4711";
const dir = realpathSync(mkdtempSync(join(tmpdir(), "velk-mcp-sdk-")));
const project = join(dir, "project");
mkdirSync(join(dir, "home"));
mkdirSync(project);
const env = {
  PATH: "/usr/bin:/bin",
  HOME: join(dir, "home"),
  XDG_CONFIG_HOME: join(dir, "config"),
  VELK_HOME: join(dir, "velk-home"),
  VELK_MASTER_PASSWORD: "an sdk client password",
  VELK_TELEMETRY_DISABLED: "1",
  LANG: "C",
};
const run = (args, input) =>
  execFileSync(velk, args, { cwd: project, env, input, stdio: ["pipe", "pipe", "pipe"] });

// The text of a tool error that the server does not serve in this build.
const notServed = (err) => /is not available in this build/.test(String(err?.message));

let client;
try {
  execFileSync("git", ["init", "-q", project], { env });
  run(["init"]);
  run(["secret", "add", "API_KEY", "--from-stdin", "--expose=always"], secret);

  client = new Client({ name: "velk-sdk-test", version: "1.0.0" });
  await client.connect(new StdioClientTransport({ command: velk, args: ["mcp"], env, cwd: project }));

  // The base protocol's liveness check: the SDK rejects anything but an empty result.
  assert.deepEqual(await client.ping(), {});

  const { tools } = await client.listTools();
  const names = tools.map((t) => t.name);
  assert.equal(names.length, 12);
  assert.equal(names[0], "velk_status");
  assert.equal(names.at(-1), "velk_job_cancel");
  assert.ok(!names.includes("velk_secret_add"));
  const check = tools.find((t) => t.name === "velk_check");
  assert.equal(check.description, "Scan the project for managed secret leaks");
  assert.equal(check.inputSchema.properties.staged.type, "boolean");

  const status = await client.callTool({ name: "velk_status", arguments: {} });
  assert.equal(status.isError, false);
  assert.equal(status.structuredContent.connection, "connected");

  // Without a project lease the list is refused with the grant to retry with.
  await assert.rejects(
    client.callTool({ name: "velk_list", arguments: { project_root: project } }),
    (err) => {
      assert.equal(err.code, -32000);
      assert.equal(err.data.grant_field, "grant_project");
      assert.equal(err.data.requirement, "project_lease");
      assert.match(err.message, /retry the same tool call with grant_project=once/);
      return true;
    },
  );

  const list = await client.callTool({
    name: "velk_list",
    arguments: { project_root: project, grant_project: "session" },
  });
  assert.equal(list.isError, false);
  assert.deepEqual(
    list.structuredContent.visible.map((v) => v.item_name),
    ["API_KEY"],
  );
  assert.ok(!JSON.stringify(list).includes(secret));

  // The run and job tools: checked where this build serves them.
  const printer = [
    "sh",
    "-c",
    'printf "%s\\n" "$K"; printf "%s" "$K" | base64; printf "%s" "$K" | od -An -tx1 | tr -d " \\n"; echo',
  ];
  try {
    const ran = await client.callTool({
      name: "velk_run",
      arguments: { project_root: project, env: { K: "@API_KEY" }, command: printer, grant_secret: "session" },
    });
    const text = JSON.stringify(ran);
    assert.ok(!text.includes(secret), text);
    assert.ok(!text.includes(Buffer.from(secret).toString("base64")), text);
    assert.ok(!text.includes(Buffer.from(secret).toString("hex")), text);
    assert.equal(ran.structuredContent.redacted, true, text);
  } catch (err) {
    if (!notServed(err)) throw err;
    console.log("velk_run is not served by this build; its check is skipped");
  }
  // A cancelled run: once its child runs the SDK gives up and sends notifications/cancelled. The
  // child's process group is interrupted at once and killed after the grace period (this child
  // ignores the interrupt, so it lives until then), no reply comes for the cancelled id, and the
  // next call is answered meanwhile, not after the run's end.
  try {
    const pidFile = join(dir, "child.pid");
    const aborter = new AbortController();
    const cancelled = client.callTool(
      {
        name: "velk_run",
        arguments: {
          project_root: project,
          command: ["sh", "-c", `trap '' INT TERM; echo $$ > '${pidFile}'; while :; do sleep 0.1; done`],
          grant_project: "session",
        },
      },
      undefined,
      { signal: aborter.signal, timeout: 600000 },
    );
    // However busy the machine: the test's own time limit ends a wait that never ends.
    const pause = () => new Promise((r) => setTimeout(r, 20));
    const pidText = () => {
      try {
        return readFileSync(pidFile, "utf8");
      } catch {
        return "";
      }
    };
    while (!pidText().endsWith("\n")) await pause();
    aborter.abort("the user gave up");
    await assert.rejects(cancelled);
    const pid = Number(pidText().trim());
    assert.ok(pid > 0);
    // Gone, or a zombie waiting for its parent, means ended.
    const alive = () => {
      try {
        const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
        return stat[stat.lastIndexOf(")") + 2] !== "Z";
      } catch {
        return false;
      }
    };
    const after = await client.callTool({ name: "velk_status", arguments: {} });
    assert.equal(after.structuredContent.connection, "connected");
    assert.ok(alive(), "velk_status was answered only after the cancelled run had ended");
    while (alive()) await pause();
  } catch (err) {
    if (!notServed(err)) throw err;
    console.log("velk_run is not served by this build; the cancellation check is skipped");
  }
  try {
    const started = await client.callTool({
      name: "velk_job_start",
      arguments: {
        project_root: project,
        request_id: "0123456789abcdef0123456789abcdef",
        env: { K: "@API_KEY" },
        command: ["sh", "-c", 'echo "$K"'],
        grant_secret: "session",
      },
    });
    const jobID = started.structuredContent.job_id;
    assert.ok(jobID);
    let state = started.structuredContent.state;
    let polled;
    // However long a busy machine takes: the test's own time limit ends a job that never ends.
    while (state === "running") {
      polled = await client.callTool({ name: "velk_job_status", arguments: { project_root: project, job_id: jobID } });
      state = polled.structuredContent.state;
      if (state === "running") await new Promise((r) => setTimeout(r, 50));
    }
    assert.notEqual(state, "running");
    assert.ok(!JSON.stringify(polled ?? started).includes(secret));
  } catch (err) {
    if (!notServed(err)) throw err;
    console.log("the job tools are not served by this build; their check is skipped");
  }
  console.log("ok: the SDK client listed the tools and called them");
} finally {
  await client?.close();
  try {
    run(["daemon", "stop"]);
  } catch {
    // no daemon was started
  }
  rmSync(dir, { recursive: true, force: true });
}
