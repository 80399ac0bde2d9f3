// Every screen in both languages at 1120 x 740 and at 860 px wide, saved under
// build/page-shots/ for a person to look at, with the layout rules that can be
// checked by machine: nothing wider than the window, one column when narrow.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("fs");
const path = require("path");
const { open, signedIn, ok, fail, desk, closeBrowser, DEFAULT_BOOT, ROOT } = require("./helper");

test.after(closeBrowser);

const OUT = path.join(ROOT, "build", "page-shots");
fs.mkdirSync(OUT, { recursive: true });

const CAPTCHA = "data:image/svg+xml," + encodeURIComponent(
  '<svg xmlns="http://www.w3.org/2000/svg" width="120" height="42"><rect width="120" height="42" fill="#f3f6f7"/>' +
  '<text x="18" y="29" font-size="22" font-family="monospace" fill="#37505a" transform="rotate(-4 60 21)">7kQ2</text></svg>');

const ROWS = [
  desk(101, { name: "設計部工作機", remark: "週一到週五使用", region: "香港", spec: { cpu: 8, ram: 16, disk: 200 }, days_left: 25,
    lines: [{ name: "香港二線" }, { name: "台北一線" }] }),
  desk(102, { name: "測試用雲桌面", region: "台北", power: "off", days_left: 5 }),
  desk(103, { name: "財務報表", region: "東京", hold: true, days_left: -2, remark: "欠費暫停" }),
  desk(104, { name: "一個名字非常非常長的雲桌面用來看看會不會把卡片撐開", region: "新加坡", remark: "備註也很長很長很長很長很長很長很長", days_left: 120 }),
  desk(105, { name: "已退租", status: "closed", status_name: "已退租", days_left: null }),
];
const SESSIONS = [{ id: "101", line: "香港二線", ms: 23, since: 1 }];
const LONG_EMAIL = "someone.with.a.rather.long.address@example-company.com.tw";

// Each screen: how to get there. `h` is returned open, in the state to photograph.
const SCREENS = {
  signin: async (o) => {
    const h = await open({ ...o, boot: { ...DEFAULT_BOOT, ...o.boot }, rules: { captcha: ok({ key: "k", image: CAPTCHA }) } });
    await h.page.locator("#lci[src]").waitFor();
    await h.event("logout", { msg: "帳號或密碼錯誤" });
    await h.page.locator("#lci[src]").waitFor();
    return h;
  },
  code: async (o) => {
    const h = await open({ ...o, boot: { ...DEFAULT_BOOT, ...o.boot }, rules: { captcha: ok({ key: "k", image: CAPTCHA }), login: [ok({ need2fa: true, pre: "p" }), fail("驗證碼錯誤")] } });
    await h.page.fill("#le", "amy@example.com");
    await h.page.fill("#lp", "pw");
    await h.page.click("#lgo");
    await h.page.fill("#lo", "123456");
    await h.page.click("#lgo");
    await h.page.waitForFunction(() => document.getElementById("lerr").textContent !== "");
    return h;
  },
  desk: async (o) => {
    const h = await signedIn(ROWS, { ...o, sessions: SESSIONS, boot: { ...o.boot, email: LONG_EMAIL },
      rules: { version: ok({ version: "1.1.0", notes: "連線更穩定，修正剪貼簿問題" }) } });
    await h.page.locator(".banner").waitFor();
    await h.event("line", { id: "101", line: "香港二線" });
    return h;
  },
  menu: async (o) => {
    const h = await signedIn(ROWS, { ...o, sessions: SESSIONS });
    await h.page.click('.dc[data-id="101"] [data-act="more"]');
    await h.page.locator(".menu").waitFor();
    await h.page.hover(".menu .mi >> nth=1");
    return h;
  },
  empty: async (o) => signedIn([], o),
  busy: async (o) => {
    const h = await signedIn(ROWS, { ...o, rules: { power: null } });
    await h.rule("desktops", null);
    await h.page.click('[data-act="pon"]');
    await h.page.click("#rf");
    return h;
  },
  connecting: async (o) => {
    const h = await signedIn(ROWS, { ...o, rules: { connect: null } });
    await h.page.click('.dc[data-id="104"] [data-act="conn"]');
    await h.event("step", { id: "104", n: 1, st: "ok", text: "" });
    await h.event("step", { id: "104", n: 2, st: "ok", text: "香港二線 23 ms" });
    return h;
  },
  failed: async (o) => {
    const h = await signedIn(ROWS, { ...o, rules: { connect: null } });
    await h.page.click('.dc[data-id="101"] [data-act="conn"]');
    await h.event("step", { id: "101", n: 1, st: "ok", text: "" });
    await h.event("step", { id: "101", n: 2, st: "err", text: "所有線路都連不上，請檢查網路或稍後再試" });
    return h;
  },
  lines: async (o) => {
    const h = await signedIn(ROWS, { ...o, boot: { ...o.boot, prefs: { ...DEFAULT_BOOT.prefs, ...(o.boot.prefs || {}), line: "台北一線" } },
      rules: { measure: ok({ rows: [{ name: "香港二線", ms: 23 }, { name: "台北一線", ms: 95 }] }) } });
    await h.page.click('.nv[data-p="line"]');
    await h.page.click("#mt");
    await h.page.locator(".lr .ms").first().waitFor();
    return h;
  },
  settings: async (o) => {
    const h = await signedIn(ROWS, o);
    await h.page.click('.nv[data-p="set"]');
    return h;
  },
  help: async (o) => {
    const h = await signedIn(ROWS, o);
    await h.page.click('.nv[data-p="help"]');
    return h;
  },
  failure: async (o) => {
    const h = await open({ ...o, boot: { ...DEFAULT_BOOT, ...o.boot, logged: true }, rules: { desktops: fail("連不上服務，請檢查網路連線") } });
    await h.page.waitForFunction(() => /失[敗败]/.test(document.getElementById("app").textContent));
    return h;
  },
};

for (const lang of ["hant", "hans"]) {
  for (const width of [1120, 860]) {
    test(`screens in ${lang} at ${width} px`, async () => {
      for (const [name, go] of Object.entries(SCREENS)) {
        const h = await go({ viewport: { width, height: 740 }, boot: { lang } });
        try {
          await h.settle();
          // Let transitions (toast, switches) finish so the picture shows the resting state.
          await h.page.waitForTimeout(250);
          await h.page.screenshot({ path: path.join(OUT, `${name}-${lang}-${width}.png`) });
          const wide = await h.page.evaluate(() => {
            const over = [];
            for (const el of document.querySelectorAll("#app *, .ov *")) {
              const r = el.getBoundingClientRect();
              if (r.width && r.right > innerWidth + 0.5) over.push(el.className || el.tagName);
            }
            return over;
          });
          assert.deepEqual(wide, [], `${name}: nothing reaches past the window`);
          assert.deepEqual(h.errors, []);
        } finally { await h.close(); }
      }
    });
  }
}

test("narrow windows: one column from 860 px down", async () => {
  for (const [width, cols, hero] of [[860, 1, "none"], [861, 2, "flex"]]) {
    let h = await SCREENS.signin({ viewport: { width, height: 740 }, boot: {} });
    try {
      assert.equal(await h.page.$eval(".lhero", (e) => getComputedStyle(e).display), hero, `hero at ${width}`);
    } finally { await h.close(); }
    h = await SCREENS.settings({ viewport: { width, height: 740 }, boot: {} });
    try {
      const xs = await h.page.$$eval(".set > .grp", (gs) => new Set(gs.map((g) => Math.round(g.getBoundingClientRect().left))).size);
      assert.equal(xs, cols, `settings columns at ${width}`);
    } finally { await h.close(); }
  }
});

test("a long email wraps inside the sidebar", async () => {
  const h = await SCREENS.desk({ boot: {} });
  try {
    const side = await h.page.$eval(".side", (e) => e.getBoundingClientRect().width);
    assert.equal(side, 210);
    const lines = await h.page.$eval(".me > div:last-child > div", (e) => Math.round(e.getBoundingClientRect().height / parseFloat(getComputedStyle(e).lineHeight)));
    assert.ok(lines >= 2, "the address takes more than one line");
  } finally { await h.close(); }
});
