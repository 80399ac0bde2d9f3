// The demo: a real RDP server behind the stand-in service, and the Linux client
// against it. With a display the client opens for you to use; without one, a short
// walk signs in, connects and saves screenshots.
//   node tools/demo/demo.js            (run by scripts/demo)
"use strict";

const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { spawn } = require("node:child_process");
const bed = require("../../tests/e2e/harness");

const DEMO = { email: "demo@tolvane.example", pass: "tolvane-demo" };
const DESK = "10001";

async function main() {
  const home = path.join(process.env.XDG_CACHE_HOME || path.join(os.homedir(), ".cache"), "tolvanevd", "demo-home");
  fs.mkdirSync(home, { recursive: true });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "tolvane-demo-"));
  const rdp = await bed.startRdpServer(work);
  const service = await bed.startService(work, rdp.port);
  const env = {
    ...process.env,
    TOLVANEVD_BASE: service.origin,
    SSL_CERT_FILE: service.ca,
    // The demo keeps its settings apart from a real installation's.
    // It installs itself, registers its links and takes its single-instance guard
    // in a home of its own, too.
    HOME: home,
    XDG_DATA_HOME: path.join(home, "data"),
    XDG_CONFIG_HOME: path.join(home, "config"),
    XDG_RUNTIME_DIR: home,
    XAUTHORITY: process.env.XAUTHORITY || path.join(os.homedir(), ".Xauthority"),
  };
  console.log(`Stand-in service: ${service.origin}`);
  console.log(`Sign in as ${DEMO.email} / ${DEMO.pass}; "辦公室主機" opens a real remote desktop.`);

  const stop = () => { bed.stopAll(); process.exit(0); };
  process.on("SIGINT", stop);
  process.on("SIGTERM", stop);

  if (!process.env.TOLVANE_DEMO_WALK) {
    const client = spawn(path.join(bed.build, "tolvanevd"), process.argv.slice(2), { env, stdio: "inherit" });
    client.on("exit", stop);
    return;
  }

  // No display of the user's: a walk through the client, with screenshots.
  const out = path.join(bed.root, "build/demo");
  fs.mkdirSync(out, { recursive: true });
  const driver = await bed.startDriver({ ...env, LANG: "zh_TW.UTF-8" });
  await driver.open(path.join(bed.build, "tolvanevd"), ["--automation"]);
  const shot = async (name) => {
    await driver.screenshot(name);
    for (const f of [name + ".png", name + "-screen.png"])
      if (fs.existsSync(path.join(bed.shots, f))) fs.copyFileSync(path.join(bed.shots, f), path.join(out, f));
  };
  try {
    await bed.until("the sign-in form", () => driver.exec("return !!document.getElementById('lci') && document.getElementById('lci').getAttribute('src')"));
    const answer = (await bed.control(service, "GET", "captcha")).answer;
    await driver.type("#le", DEMO.email);
    await driver.type("#lp", DEMO.pass);
    await driver.type("#lc", answer);
    await shot("1-sign-in");
    await driver.click("#lgo");
    await bed.until("the desktop list", () => driver.exec("return document.querySelectorAll('.dc').length > 0"));
    await shot("2-desktops");
    await driver.click(`.dc[data-id="${DESK}"] [data-act="conn"]`);
    await bed.until("the connection", () => driver.exec(
      `var c = document.querySelector('.dc[data-id="${DESK}"]'); return c && c.innerText.indexOf('已連線') >= 0`), 60000, 500);
    await new Promise((r) => setTimeout(r, 4000));
    await shot("3-connected");
    console.log(`Screenshots: ${out}/ (1-sign-in, 2-desktops, 3-connected; *-screen.png show the whole display)`);
  } finally {
    await driver.close();
    stop();
  }
}

main().catch((e) => {
  console.error("demo: " + e.message);
  bed.stopAll();
  process.exit(1);
});
