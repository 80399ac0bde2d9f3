// Shared test bed of the page suite: the page assembled the way the host assembles
// it, Debian's Chromium driven by playwright-core, and a stand-in host inside the
// page that keeps the bridge contract (calls, replies by id, events, refused calls).
"use strict";
const fs = require("fs");
const path = require("path");
const { chromium } = require("playwright-core");

const ROOT = path.resolve(__dirname, "..", "..");
const UI = path.join(ROOT, "ui");
const CHROMIUM = process.env.CHROMIUM || "/usr/bin/chromium";
const ORIGIN = "https://page.test";

function read(name) { return fs.readFileSync(path.join(UI, name)); }

// Same steps as the host's page assembly: the first "/*CSS*/", "/*T2S*/" and
// "/*JS*/" slots in that order, then every "%ICON%".
function assemble(opts = {}) {
  const replaceFirst = (text, slot, withText) => {
    const at = text.indexOf(slot);
    return at < 0 ? text : text.slice(0, at) + withText + text.slice(at + slot.length);
  };
  let html = read("index.html").toString("utf8");
  html = replaceFirst(html, "/*CSS*/", read("app.css").toString("utf8"));
  html = replaceFirst(html, "/*T2S*/", opts.noT2S ? "" : "window.__T2S=" + read("t2s.json").toString("utf8") + ";");
  html = replaceFirst(html, "/*JS*/", read("app.js").toString("utf8"));
  const icon = "data:image/png;base64," + read("icon.png").toString("base64");
  return html.split("%ICON%").join(icon);
}

// The stand-in host, installed before any page script, as the real binding is.
// Replies and events are delivered as script texts of the host's own form, each in
// a task of its own (a MessageChannel, which fake timers leave alone).
function standIn() {
  const st = { calls: [], pending: [], rules: Object.create(null) };
  window.__stand = st;
  const ch = new MessageChannel();
  const queue = [];
  ch.port1.onmessage = () => { (0, eval)(queue.shift()); };
  st.send = (script) => { queue.push(script); ch.port2.postMessage(0); };
  st.reply = (call, r) => {
    st.pending = st.pending.filter((c) => c !== call);
    st.send(r.ok ? `window.__done(${call.id},true,${JSON.stringify(r.data === undefined ? null : r.data)})`
      : `window.__done(${call.id},false,${JSON.stringify(String(r.data))})`);
  };
  st.event = (name, payload) => st.send(`window.__ev&&window.__ev(${JSON.stringify(name)},${JSON.stringify(payload)})`);
  window.__host = function (id, cmd, arg) {
    if (arguments.length !== 3) return Promise.reject(new Error("__host takes 3 arguments"));
    if (typeof id !== "number" || !Number.isInteger(id)) return Promise.reject(new Error("__host: id is not an integer"));
    if (cmd !== null && typeof cmd !== "string") return Promise.reject(new Error("__host: command is not text"));
    const call = { id, cmd: cmd == null ? "" : cmd, arg: JSON.parse(JSON.stringify(arg === undefined ? null : arg)) };
    st.calls.push(call);
    const list = st.rules[call.cmd];
    const r = list && list.length ? (list.length > 1 ? list.shift() : list[0]) : null;
    // {refuse: message}: the binding itself turns the call down; no reply ever comes.
    if (r && r.refuse) return Promise.reject(new Error(r.refuse));
    st.pending.push(call);
    if (r) st.reply(call, r);
    return Promise.resolve(true);
  };
}

const DEFAULT_BOOT = {
  ver: "1.0.0", base: "https://vd.example", logged: false, email: "", lang: "hant", device: "pc", site: "Tolvane",
  prefs: { line: "", full: true, multimon: false, clipboard: true, printers: true, drives: false, audio: "local", mic: false, lang: "" },
};

let browser = null;
async function getBrowser() {
  if (!browser) {
    browser = await chromium.launch({
      executablePath: CHROMIUM,
      args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
        "--disable-component-update", "--no-first-run"],
    });
  }
  return browser;
}
async function closeBrowser() {
  if (browser) await browser.close();
  browser = null;
}

// Opens the page. `rules` maps a command to its reply or to a list of replies (the
// last one repeats); a reply is {ok, data}, or null to leave the call unanswered.
// Without a rule a call stays pending until the test answers it.
async function open(o = {}) {
  const b = await getBrowser();
  const ctx = await b.newContext({
    viewport: o.viewport || { width: 1120, height: 740 },
    timezoneId: o.timezone || "Asia/Taipei",
    locale: "zh-TW",
  });
  const page = await ctx.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e));
  const html = assemble(o);
  await page.route(ORIGIN + "/**", (r) => r.fulfill({ status: 200, contentType: "text/html; charset=utf-8", body: html }));
  await page.addInitScript(standIn);
  const boot = o.boot === undefined ? { ...DEFAULT_BOOT } : o.boot;
  const rules = { boot: ok(boot), version: ok({ version: "1.0.0", notes: "" }), pending: ok({ link: "" }),
    captcha: ok({ key: "k1", image: "data:image/gif;base64,R0lGODlhAQABAAAAACw=" }), ...(o.rules || {}) };
  await page.addInitScript((r) => {
    for (const [k, v] of Object.entries(r)) window.__stand.rules[k] = Array.isArray(v) ? v : [v];
  }, rules);
  if (o.clock) {
    // Time stands still until the test moves it (runFor), so every timer is the test's.
    const t0 = new Date("2025-03-07T10:00:00+08:00").getTime();
    await page.clock.install({ time: t0 });
    await page.clock.pauseAt(t0 + 1000);
  }
  await page.goto(ORIGIN + "/");
  return new Host(page, ctx, errors);
}

function ok(data) { return { ok: true, data }; }
function fail(msg) { return { ok: false, data: msg }; }

class Host {
  constructor(page, ctx, errors) { this.page = page; this.ctx = ctx; this.errors = errors; }
  async close() { await this.ctx.close(); }
  // Sets (or replaces) the scripted replies of a command.
  async rule(cmd, ...replies) {
    await this.page.evaluate(([c, r]) => { window.__stand.rules[c] = r; }, [cmd, replies]);
  }
  async calls(cmd) {
    return this.page.evaluate((c) => window.__stand.calls.filter((x) => c === undefined || x.cmd === c), cmd);
  }
  async waitCall(cmd, n = 1) {
    await this.page.waitForFunction(([c, k]) => window.__stand.calls.filter((x) => x.cmd === c).length >= k, [cmd, n]);
    return (await this.calls(cmd))[n - 1];
  }
  // Answers the oldest unanswered call of a command.
  async answer(cmd, r) {
    await this.page.waitForFunction((c) => window.__stand.pending.some((x) => x.cmd === c), cmd);
    await this.page.evaluate(([c, rr]) => {
      const call = window.__stand.pending.find((x) => x.cmd === c);
      window.__stand.reply(call, rr);
    }, [cmd, r]);
    await this.settle();
  }
  async event(name, payload) {
    await this.page.evaluate(([n, p]) => window.__stand.event(n, p), [name, payload]);
    await this.settle();
  }
  // Lets every queued reply, event and promise reaction run.
  async settle() {
    await this.page.evaluate(() => new Promise((res) => {
      const ch = new MessageChannel();
      let n = 0;
      ch.port1.onmessage = () => { if (++n < 4) ch.port2.postMessage(0); else res(); };
      ch.port2.postMessage(0);
    }));
  }
  // Text content, not innerText: cards out of view are not rendered (content-visibility),
  // and innerText of what is not rendered is empty.
  async text(sel) { return (await this.page.locator(sel).first().textContent()).trim(); }
  async texts(sel) { return (await this.page.locator(sel).allTextContents()).map((s) => s.trim()); }
  async count(sel) { return this.page.locator(sel).count(); }
  async toast() {
    return this.page.evaluate(() => { const t = document.getElementById("toast"); return { text: t.textContent, cls: t.className }; });
  }
  async waitToast(text) {
    await this.page.waitForFunction((t) => {
      const el = document.getElementById("toast");
      return el.classList.contains("on") && el.textContent === t;
    }, text);
  }
  async tick(ms) { await this.page.clock.runFor(ms); await this.settle(); }
}

// A desktop row as the service sends it; fields override the defaults.
function desk(id, f = {}) {
  return { id, name: "桌面" + id, remark: "", region: "台北", os: "Windows 10", status: "active", power: "on", hold: false,
    spec: { cpu: 4, ram: 8, disk: 100 }, days_left: 30, expires: 1767196800, lines: [{ name: "台北一線" }], ...f };
}

// Opens the page signed in, on the desk page, with these desktops listed.
async function signedIn(rows, o = {}) {
  const h = await open({ ...o, boot: { ...DEFAULT_BOOT, email: "amy@example.com", ...(o.boot || {}), logged: true },
    rules: { desktops: ok({ rows, sessions: o.sessions || [] }), ...(o.rules || {}) } });
  await h.page.locator(rows.length ? ".dc" : ".empty").first().waitFor();
  await h.settle();
  return h;
}

module.exports = { assemble, open, signedIn, ok, fail, desk, closeBrowser, DEFAULT_BOOT, ROOT };
