// The end-to-end bed: a real RDP server (FreeRDP's shadow server on an X display
// of its own), the stand-in service with every entry point forwarding to it, and
// the real Linux client driven through WebKit's WebDriver. The client and the
// remote-desktop program it starts share the display the suite runs on.
"use strict";

const { spawn, execFileSync } = require("node:child_process");
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");

const root = path.resolve(__dirname, "../..");
const build = path.join(root, "build/linux");
const shots = path.join(root, "build/e2e-shots");
const cache = path.join(process.env.XDG_CACHE_HOME || path.join(os.homedir(), ".cache"), "tolvanevd");

// The Windows logins of the fixture's desktops that the RDP server accepts.
const LOGINS = [["Administrator", "Tolvane#Office-2024"]];

const children = [];

function start(cmd, args, opts = {}) {
  const child = spawn(cmd, args, { stdio: ["ignore", "pipe", "pipe"], ...opts });
  child.out = "";
  child.stdout.on("data", (d) => (child.out += d));
  child.stderr.on("data", (d) => (child.out += d));
  children.push(child);
  return child;
}

function stopAll() {
  for (const c of children.reverse()) if (c.exitCode === null && c.signalCode === null) c.kill("SIGTERM");
  children.length = 0;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
    s.on("error", reject);
  });
}

async function until(what, fn, ms = 20000, every = 200) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error("timed out waiting for " + what + (last instanceof Error ? ": " + last.message : ""));
    await new Promise((r) => setTimeout(r, every));
  }
}

function portOpen(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, "127.0.0.1");
    s.on("connect", () => { s.destroy(); resolve(true); });
    s.on("error", () => resolve(false));
  });
}

// An X display of its own for the RDP server: sharing the client's display
// makes the shadow server take the whole X server down.
async function startDisplay() {
  const r = fs.mkdtempSync(path.join(os.tmpdir(), "tolvane-x-"));
  const fdFile = path.join(r, "display");
  const fd = fs.openSync(fdFile, "w");
  const x = spawn("Xvfb", ["-displayfd", String(3), "-screen", "0", "1280x800x24", "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "ignore", fd],
  });
  children.push(x);
  const n = await until("a display for the RDP server", () => {
    const t = fs.readFileSync(fdFile, "utf8").trim();
    return t ? t : null;
  });
  fs.closeSync(fd);
  return ":" + n;
}

async function startRdpServer(work) {
  const display = await startDisplay();
  const sam = path.join(work, "sam");
  const lines = LOGINS.map(([user, pass]) => {
    const hash = execFileSync("winpr-hash", ["-u", user, "-p", pass], { encoding: "utf8" }).trim();
    return `${user}:::${hash}:::`;
  });
  fs.writeFileSync(sam, lines.join("\n") + "\n", { mode: 0o600 });
  // Something to see on the remote desktop.
  start("xclock", ["-digital", "-strftime", "Tolvane cloud desktop  %H:%M:%S", "-update", "1", "-geometry", "640x80+320+300"], {
    env: { ...process.env, DISPLAY: display },
  });
  const port = await freePort();
  const server = start("freerdp-shadow-cli", [`/port:${port}`, "/sec:nla", `/sam-file:${sam}`], {
    env: { ...process.env, DISPLAY: display },
  });
  await until("the RDP server", () => portOpen(port), 20000);
  return { port, server, display };
}

async function startService(work, backendPort) {
  const certs = path.join(cache, "e2e-certs");
  execFileSync(path.join(root, "tools/devservice/make-certs.sh"), [certs], { stdio: "ignore" });
  // Releases are signed with the key whose public half the client was built with
  // (scripts/lib.sh makes it).
  const keys = path.join(cache, "update-key");
  execFileSync(path.join(root, "tools/devservice/make-update-key.sh"), [keys], { stdio: "ignore" });
  const svc = start(path.join(build, "tools/devservice/devservice"), [
    "--fixture", path.join(root, "tools/devservice/fixture.json"), "--cert-dir", certs, "--control",
    "--update-key", path.join(keys, "update-key.pem"),
    "--backend", `127.0.0.1:${backendPort}`, "--power-delay-ms", "1500",
  ]);
  const port = await until("the stand-in service", () => {
    const m = /^port (\d+)$/m.exec(svc.out);
    return m ? Number(m[1]) : null;
  });
  return { port, origin: `https://localhost:${port}`, ca: path.join(certs, "ca.pem"), svc };
}

// The service's control interface, over the same test CA.
async function control(service, method, p, body) {
  const https = require("node:https");
  const ca = fs.readFileSync(service.ca);
  return new Promise((resolve, reject) => {
    const req = https.request(
      { host: "localhost", port: service.port, path: "/__control/" + p, method, ca, headers: { "Content-Type": "application/json" } },
      (res) => {
        let data = "";
        res.on("data", (d) => (data += d));
        res.on("end", () => {
          try { resolve(JSON.parse(data)); } catch (e) { reject(new Error(p + ": " + data)); }
        });
      });
    req.on("error", reject);
    req.end(body === undefined ? (method === "POST" ? "{}" : undefined) : JSON.stringify(body));
  });
}

// A small W3C WebDriver client over fetch.
class Driver {
  constructor(port) {
    this.base = `http://127.0.0.1:${port}`;
  }
  async call(method, p, body) {
    const res = await fetch(this.base + p, {
      method,
      headers: { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await res.json();
    if (json.value && json.value.error) throw new Error(`${method} ${p}: ${json.value.error} ${json.value.message}`);
    return json.value;
  }
  async open(binary, args) {
    const v = await this.call("POST", "/session", {
      capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary, args } } },
    });
    this.sid = v.sessionId;
    this.s = "/session/" + this.sid;
  }
  async close() {
    if (this.sid) await this.call("DELETE", this.s).catch(() => {});
    this.sid = null;
  }
  exec(script, ...args) {
    return this.call("POST", this.s + "/execute/sync", { script, args });
  }
  async find(css) {
    const v = await this.call("POST", this.s + "/element", { using: "css selector", value: css });
    return Object.values(v)[0];
  }
  async click(css) {
    // The page re-renders whole screens; a button found just before a render can
    // be gone or not yet laid out, so look it up again for a short while.
    let lastError;
    for (let attempt = 0; attempt < 10; ++attempt) {
      try {
        const el = await until("element " + css, () => this.find(css), 15000);
        await this.call("POST", `${this.s}/element/${el}/click`, {});
        return;
      } catch (e) {
        lastError = e;
        if (!/not interactable|stale element/.test(e.message)) break;
        await new Promise((r) => setTimeout(r, 300));
      }
    }
    {
      const e = lastError;
      // Say what lies on top, so a failure shows what the user would have seen.
      const top = await this.exec(
        "var e = document.querySelector(arguments[0]); if (!e) return 'gone'; var r = e.getBoundingClientRect();" +
          "var t = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);" +
          "return t ? t.outerHTML.slice(0, 200) : 'nothing';", css).catch(() => "?");
      throw new Error(e.message + " — on top of " + css + ": " + top);
    }
  }
  async type(css, text) {
    const el = await until("element " + css, () => this.find(css), 15000);
    await this.call("POST", `${this.s}/element/${el}/clear`, {});
    await this.call("POST", `${this.s}/element/${el}/value`, { text });
  }
  text(css) {
    return this.exec("var e = document.querySelector(arguments[0]); return e ? e.innerText : null;", css);
  }
  value(css) {
    return this.exec("var e = document.querySelector(arguments[0]); return e ? e.value : null;", css);
  }
  async screenshot(name) {
    fs.mkdirSync(shots, { recursive: true });
    const png = await this.call("GET", this.s + "/screenshot");
    fs.writeFileSync(path.join(shots, name + ".png"), Buffer.from(png, "base64"));
    // The whole display as well: the remote-desktop window is not part of the page.
    try {
      execFileSync("import", ["-window", "root", path.join(shots, name + "-screen.png")], { stdio: "ignore" });
    } catch (e) {
      // A missing screen capture loses a picture, not the test.
    }
  }
}

async function startDriver(env) {
  const port = await freePort();
  start("WebKitWebDriver", [`--port=${port}`], { env });
  await until("the WebDriver", () => portOpen(port));
  return new Driver(port);
}

function pids(name) {
  try {
    return execFileSync("pgrep", ["-x", name], { encoding: "utf8" }).trim().split("\n").filter(Boolean);
  } catch (e) {
    return [];
  }
}

module.exports = { root, build, shots, LOGINS, start, stopAll, until, startRdpServer, startService, control, startDriver, pids };
