#!/usr/bin/env node
// Page benchmarks in Debian's Chromium, with 200 desktops on the desk page:
//   1. converting the desk page's markup to Simplified Chinese (t2s alone);
//   2. a search keystroke: the page redrawn from the field's input event to the
//      finished layout, in Simplified mode and, as the peer without conversion, in
//      Traditional mode.
// Medians and 90th percentiles in milliseconds. The budget for 2 is one 60 Hz frame.
//
//   node bench/page/bench.js [runs]
"use strict";
const fs = require("fs");
const path = require("path");
const { signedIn, desk, closeBrowser, ROOT } = require("../../tests/page/helper");

const RUNS = Number(process.argv[2]) || 200;
const N = 200;

function rows() {
  const regions = ["香港", "台北", "東京", "新加坡", "洛杉磯"];
  const out = [];
  for (let i = 1; i <= N; i++) {
    out.push(desk(1000 + i, {
      name: `設計部雲桌面 ${i} 號`, remark: i % 3 ? "週一到週五使用，記得關機" : "", region: regions[i % regions.length],
      power: i % 7 ? "on" : "off", hold: i % 11 === 0, days_left: (i % 40) - 5,
      lines: [{ name: "香港二線" }, { name: "台北一線" }],
    }));
  }
  return out;
}

// The converter exactly as the page carries it, cut out of app.js.
function converterSource() {
  const js = fs.readFileSync(path.join(ROOT, "ui", "app.js"), "utf8");
  const m = /\/\* t2s:begin \*\/([\s\S]*?)\/\* t2s:end \*\//.exec(js);
  if (!m) throw new Error("t2s section markers not found in ui/app.js");
  return m[1];
}

function stats(xs) {
  const s = [...xs].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return { median: at(0.5), p90: at(0.9) };
}

// One keystroke = the input event's handler (markup, conversion, DOM, the layout that
// focusing the new field forces) plus the rendering work of the next frame (style,
// layout and paint of what shows). The wait between the two, when the page is idle
// until the next frame, is not counted.
async function keystrokes(lang, qs) {
  const h = await signedIn(rows(), { boot: { lang } });
  try {
    return await h.page.evaluate(async ([runs, qs]) => {
      const frame = () => new Promise((res) => requestAnimationFrame(() => {
        const t = performance.now();
        const ch = new MessageChannel();
        ch.port1.onmessage = () => res(performance.now() - t);
        ch.port2.postMessage(0);
      }));
      await frame();
      const handler = [], total = [];
      for (let i = 0; i < runs + 10; i++) {
        const q = document.getElementById("q");
        q.value = qs[i % 2];
        const t0 = performance.now();
        q.dispatchEvent(new InputEvent("input", { bubbles: true }));
        const t = performance.now() - t0;
        const f = await frame();
        if (i >= 10) { handler.push(t); total.push(t + f); }
      }
      return { handler, total };
    }, [RUNS, qs]);
  } finally { await h.close(); }
}

async function convert() {
  const h = await signedIn(rows(), { boot: { lang: "hant" } });
  try {
    return await h.page.evaluate(([src, runs]) => {
      const t2s = new Function(src + "\nreturn t2s;")();
      const markup = document.getElementById("main").innerHTML;
      const times = [];
      let out = "";
      for (let i = 0; i < runs + 10; i++) {
        const t0 = performance.now();
        out = t2s(markup);
        const t = performance.now() - t0;
        if (i >= 10) times.push(t);
      }
      return { times, chars: markup.length, changed: out !== markup };
    }, [converterSource(), RUNS]);
  } finally { await h.close(); }
}

(async () => {
  const c = await convert();
  if (!c.changed) throw new Error("conversion changed nothing");
  // Two typing patterns: the matches stay the same (every desktop matches "桌" and
  // "桌面"), and the matches change on every keystroke between all 200 and the 38
  // whose number holds a 5 (the worst case: most cards leave or come back).
  const same = ["桌", "桌面"], swing = ["桌", "5"];
  const hans = await keystrokes("hans", same);
  const hansSwing = await keystrokes("hans", swing);
  const hant = await keystrokes("hant", same);
  const hantSwing = await keystrokes("hant", swing);
  const fmt = (x) => x.toFixed(2).padStart(7);
  const line = (name, s) => console.log(`${name.padEnd(60)} ${fmt(s.median)} ${fmt(s.p90)}`);
  console.log(`page bench: ${N} desktops, ${RUNS} runs each, Chromium ${process.env.CHROMIUM || "/usr/bin/chromium"}`);
  console.log(`${"".padEnd(60)}  median     p90  (ms)`);
  line(`t2s of the desk page markup (${c.chars} chars)`, stats(c.times));
  line("keystroke, same matches, Simplified: handler", stats(hans.handler));
  line("keystroke, same matches, Simplified: handler + frame", stats(hans.total));
  line("keystroke, same matches, Traditional: handler + frame", stats(hant.total));
  line("keystroke, 200 <-> 38 matches, Simplified: handler", stats(hansSwing.handler));
  line("keystroke, 200 <-> 38 matches, Simplified: handler + frame", stats(hansSwing.total));
  line("keystroke, 200 <-> 38 matches, Traditional: handler + frame", stats(hantSwing.total));
  for (const [name, r] of [["same matches", hans], ["200 <-> 38 matches", hansSwing]]) {
    const m = stats(r.total).median;
    console.log(`keystroke (${name}, Simplified) ${m < 16 ? "within" : "OVER"} one 60 Hz frame (16 ms): median ${m.toFixed(2)} ms`);
  }
  await closeBrowser();
})().catch(async (e) => { console.error(e); await closeBrowser(); process.exit(1); });
