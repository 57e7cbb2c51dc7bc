// Connects Pi in a scratch home, imports the generated extension with a stub of Pi's extension
// interface, and checks that it lists velk's tools through the real managed wrapper.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, realpathSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const velk = process.argv[2];
const dir = realpathSync(mkdtempSync(join(tmpdir(), "velk-pi-ext-")));
const project = join(dir, "project");
mkdirSync(join(dir, "home"));
mkdirSync(project);
const env = {
  PATH: "/usr/bin:/bin",
  HOME: join(dir, "home"),
  XDG_CONFIG_HOME: join(dir, "config"),
  VELK_HOME: join(dir, "velk-home"),
  PI_CODING_AGENT_DIR: join(dir, "pi"),
  VELK_MASTER_PASSWORD: "a pi extension password",
  VELK_TELEMETRY_DISABLED: "1",
  VELK_AGENT_MCP_PREFLIGHT_TIMEOUT: "5s",
  LANG: "C",
};
const run = (args) => execFileSync(velk, args, { cwd: project, env, stdio: ["pipe", "pipe", "pipe"] });

let shutdown;
try {
  execFileSync("git", ["init", "-q", project], { env });
  run(["init"]);
  run(["agent", "connect", "pi"]);
  const settings = JSON.parse(readFileSync(join(dir, "pi", "settings.json"), "utf8"));
  assert.deepEqual(settings.packages, [join(dir, "velk-home", "pi-package")]);

  // The extension starts the wrapper with Pi's own environment.
  for (const [k, v] of Object.entries(env)) process.env[k] = v;
  process.chdir(project);

  const tools = new Map();
  const handlers = new Map();
  const pi = {
    registerTool: (tool) => tools.set(tool.name, tool),
    on: (event, handler) => handlers.set(event, handler),
  };
  const extension = join(dir, "velk-home", "pi-package", "extensions", "velk", "index.js");
  const { default: activate } = await import(pathToFileURL(extension).href);
  await activate(pi);
  shutdown = handlers.get("session_shutdown");

  assert.equal(process.env.VELK_AGENT_SAFE_MODE, "1");
  assert.ok(tools.has("velk_status"));
  assert.ok(tools.has("velk_list"), [...tools.keys()].join(","));
  assert.ok(tools.size > 2);

  const status = await tools.get("velk_status").execute("call-1", {});
  assert.equal(status.details.agent_id, "pi");
  assert.equal(status.details.connection, "connected");
  assert.equal(status.details.shell_guard, "inherited_environment");
  assert.equal(status.details.error, "");

  // A refused call rejects with the server's error; project_root comes from Pi's directory.
  await assert.rejects(
    tools.get("velk_list").execute("call-2", {}, undefined, undefined, { cwd: project }),
    /project_lease_required/,
  );
  const listed = await tools
    .get("velk_list")
    .execute("call-3", { grant_project: "session" }, undefined, undefined, { cwd: project });
  assert.ok(Array.isArray(listed.content) && listed.content.length > 0);

  shutdown?.();
  const after = await tools.get("velk_status").execute("call-3", {});
  assert.equal(after.details.connection, "disconnected");
  assert.equal(
    after.details.error,
    "VELK extension stopped; pending command outcomes are unknown.",
  );
  console.log("ok: the Pi extension listed velk's tools through the managed wrapper");
} finally {
  shutdown?.();
  try {
    run(["daemon", "stop"]);
  } catch {
    // no daemon was started
  }
  rmSync(dir, { recursive: true, force: true });
}
