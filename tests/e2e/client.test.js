// The real client, driven like a user: sign-in, the desktop list, power, a real
// remote-desktop session through the relay, a line that fails, settings, the
// language, and sign-out. Each step saves a screenshot to build/e2e-shots/.
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const h = require("./harness");

const DEMO = { email: "demo@tolvane.example", pass: "tolvane-demo" };
const OTP = { email: "otp@tolvane.example", pass: "tolvane-otp" };
const DESK = "10001";  // its Windows login is one the RDP server knows

let work, rdp, service, driver, dataDir, clientEnv;

before(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), "tolvane-e2e-"));
  dataDir = path.join(work, "data", "TolvaneVD");
  rdp = await h.startRdpServer(work);
  service = await h.startService(work, rdp.port);
  clientEnv = {
    ...process.env,
    TOLVANEVD_BASE: service.origin,
    SSL_CERT_FILE: service.ca,
    XDG_DATA_HOME: path.join(work, "data"),
    XDG_CONFIG_HOME: path.join(work, "config"),
    // The client installs itself and takes the single-instance guard under these.
    HOME: work,
    XDG_RUNTIME_DIR: work,
    // A Traditional Chinese system: the page starts in Traditional Chinese.
    LANG: "zh_TW.UTF-8",
    LC_ALL: "",
    LC_MESSAGES: "",
  };
  driver = await h.startDriver(clientEnv);
  await driver.open(path.join(h.build, "tolvanevd"), ["--automation"]);
});

after(async () => {
  if (driver) await driver.close();
  h.stopAll();
  for (const pid of h.pids("xfreerdp")) try { process.kill(Number(pid)); } catch (e) {}
});

async function captchaAnswer() {
  const state = await h.until("a captcha on screen", async () => {
    const src = await driver.exec("var i = document.getElementById('lci'); return i && i.getAttribute('src');");
    return src && src.length > 30 ? src : null;
  });
  assert.match(state, /^data:image\//);
  return (await h.control(service, "GET", "captcha")).answer;
}

async function signInFirstStep(account) {
  const answer = await captchaAnswer();
  await driver.type("#le", account.email);
  await driver.type("#lp", account.pass);
  await driver.type("#lc", answer);
  await driver.click("#lgo");
}

async function cardText(id) {
  return driver.text(`.dc[data-id="${id}"]`);
}

async function toastText() {
  return driver.exec("var t = document.getElementById('toast'); return t.className.indexOf('on') >= 0 ? t.innerText : '';");
}

function launchFile() {
  const f = path.join(dataDir, "rdp", `vd-${DESK}.rdp`);
  return fs.existsSync(f) ? fs.readFileSync(f, "utf8") : null;
}

async function lineInUse() {
  const lines = (await h.control(service, "GET", "lines")).lines;
  const live = lines.filter((l) => l.live > 0);
  return live.length ? live[0] : null;
}

test("first start shows the sign-in screen with a captcha", async () => {
  await h.until("the sign-in form", () => driver.exec("return !!document.getElementById('lf')"));
  await captchaAnswer();
  assert.equal(await driver.exec("return document.title"), "Tolvane雲桌面");
  await driver.screenshot("01-sign-in");
});

test("an account with an authenticator signs in with its code", async () => {
  await signInFirstStep(OTP);
  await h.until("the code form", () => driver.exec("return !!document.getElementById('lo')"));
  await driver.screenshot("02-code");
  const code = (await h.control(service, "GET", "totp?email=" + OTP.email)).code;
  await driver.type("#lo", code);
  await driver.click("#lgo");
  await h.until("its desktops", () => driver.exec("return document.querySelectorAll('.dc').length === 2"));
  await driver.screenshot("03-otp-desktops");
  await driver.click("#so");
  await h.until("the sign-in form again", () => driver.exec("return !!document.getElementById('le')"));
});

test("the demo account signs in with the captcha and sees the fixture's desktops", async () => {
  await signInFirstStep(DEMO);
  await h.until("the desktop list", () => driver.exec("return document.querySelectorAll('.dc').length === 14"));
  const names = await driver.exec("return Array.from(document.querySelectorAll('.dc .nm b')).map(function (b) { return b.textContent; })");
  assert.ok(names.includes("辦公室主機"), names.join(","));
  // Markup in a desktop's name shows as text.
  assert.ok(names.some((n) => n.includes("<img src=x onerror=alert(1)>")), names.join(","));
  assert.equal(await driver.exec("return document.querySelectorAll('.dc img').length"), 0);
  await driver.screenshot("04-desktops");
});

test("power off, then power on and connect", async () => {
  await driver.click(`.dc[data-id="${DESK}"] [data-act="more"]`);
  await driver.exec("Array.from(document.querySelectorAll('.menu .mi')).filter(function (m) { return m.textContent === '關機'; })[0].click()");
  await h.until("the desktop to be off", async () => {
    await driver.click("#rf").catch(() => {});
    return (await cardText(DESK)).includes("開機並連線");
  }, 30000, 2000);
  await driver.screenshot("05-powered-off");
  await driver.click(`.dc[data-id="${DESK}"] [data-act="pon"]`);
  // The page polls until the desktop is up, then connects by itself.
  await h.until("the connection overlay", () => driver.exec("return !!document.getElementById('ovm')"), 40000, 500);
  await driver.screenshot("06-connecting");
});

test("connect: four steps, xfreerdp signed in through the relay", async () => {
  const card = await h.until("the card to show the live connection", async () => {
    const t = await cardText(DESK);
    return t && t.includes("已連線") && / ms/.test(t) ? t : null;
  }, 60000, 500);
  assert.match(card, /線路：[\s\S]+\d+ ms/);
  assert.equal(h.pids("xfreerdp").length, 1);
  // The RDP server signed the session in (NLA) and serves it through an entry
  // point of the service.
  await h.until("the RDP server to accept the login", () => /AcceptSecurityContext/.test(rdp.server.out), 30000);
  const line = await h.until("traffic through an entry point", async () => {
    const l = await lineInUse();
    return l && l.bytes_down > 5000 && l.bytes_up > 1000 ? l : null;
  }, 30000, 500);
  assert.ok(card.includes(line.name), card + " / " + line.name);
  // The launch file exists only while connected, and holds no password.
  const file = launchFile();
  assert.ok(file, "launch file while connected");
  assert.match(file, /full address:s:127\.0\.0\.\d+:\d+\r\n/);
  assert.ok(!file.includes(h.LOGINS[0][1]));
  await new Promise((r) => setTimeout(r, 2000));
  await driver.screenshot("07-connected");
});

test("a cut line moves the next connection to the next line, named on the card and in a toast", async () => {
  const before = await lineInUse();
  await h.control(service, "POST", "lines", { line: before.name, mode: "refuse", cut: true });
  const moved = await h.until("a connection on another line", async () => {
    const l = await lineInUse();
    return l && l.name !== before.name && l.bytes_down > 5000 ? l : null;
  }, 60000, 500);
  await h.until("the card to name the new line", async () => (await cardText(DESK)).includes(moved.name), 15000);
  assert.ok((await toastText()).includes(moved.name) || (await cardText(DESK)).includes(moved.name));
  await driver.screenshot("08-line-moved");
  await h.control(service, "POST", "lines", { line: before.name, mode: "ok" });
});

test("a second start with a link brings the running client forward and connects", async () => {
  await driver.click(`.dc[data-id="${DESK}"] [data-act="disc"]`);
  await h.until("the session to end", async () => h.pids("xfreerdp").length === 0 && !launchFile(), 20000);
  const second = require("node:child_process").spawnSync(
    path.join(h.build, "tolvanevd"), [`TolvaneVD://connect/${DESK}`], { env: clientEnv, timeout: 20000 });
  assert.equal(second.status, 0, String(second.stderr));
  await h.until("the connection from the link", async () => (await cardText(DESK)).includes("已連線"), 60000, 500);
  assert.equal(h.pids("xfreerdp").length, 1);
  assert.equal(h.pids("tolvanevd").length, 1);  // the second start handed over and ended
  await h.until("the overlay to close", () => driver.exec("return !document.querySelector('.ov')"), 40000, 500);
  await driver.screenshot("09-link");
});

test("settings show up in the next launch file; the language turns the frame to Simplified", async () => {
  await driver.click(`.dc[data-id="${DESK}"] [data-act="disc"]`);
  await h.until("the session to end", async () => h.pids("xfreerdp").length === 0 && !launchFile(), 20000);
  await driver.click('.nv[data-p="set"]');
  await driver.click('.sw[data-k="full"]');
  await driver.click('.sw[data-k="drives"]');
  await h.until("the saved settings", () => {
    const f = path.join(dataDir, "config.json");
    const c = fs.existsSync(f) && JSON.parse(fs.readFileSync(f, "utf8"));
    return c && c.prefs.full === false && c.prefs.drives === true;
  });
  await driver.screenshot("10-settings");
  await driver.click('.nv[data-p="desk"]');
  await driver.click(`.dc[data-id="${DESK}"] [data-act="conn"]`);
  const file = await h.until("the new launch file", () => launchFile());
  assert.match(file, /screen mode id:i:1\r\n/);
  assert.match(file, /drivestoredirect:s:\*\r\n/);
  await h.until("the connection", async () => (await cardText(DESK)).includes("已連線"), 60000, 500);
  await h.until("the overlay to close", () => driver.exec("return !document.querySelector('.ov')"), 40000, 500);

  await driver.click('.nv[data-p="set"]');
  await driver.exec("var s = document.getElementById('lang'); s.value = 'hans'; s.dispatchEvent(new Event('change', {bubbles: true}));");
  await h.until("the Simplified frame", async () => (await driver.text(".side")).includes("我的云桌面"));
  assert.ok(!(await driver.text("#app")).includes("我的雲桌面"));
  await driver.screenshot("11-simplified");
});

test("sign-out ends the session and returns to the sign-in screen with the e-mail filled in", async () => {
  assert.equal(h.pids("xfreerdp").length, 1);
  await driver.click("#so");
  await h.until("the sign-in form", () => driver.exec("return !!document.getElementById('le')"));
  await h.until("the remote desktop to close", () => h.pids("xfreerdp").length === 0, 15000);
  assert.equal(launchFile(), null);
  assert.equal(await driver.value("#le"), DEMO.email);
  const config = JSON.parse(fs.readFileSync(path.join(dataDir, "config.json"), "utf8"));
  assert.equal(config.token, "");
  await driver.screenshot("12-signed-out");
});
