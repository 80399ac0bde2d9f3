// Desktop list: cards in every state, search, escaping, refresh, disconnect, the
// power menu and power-on-then-connect.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { signedIn, ok, fail, desk, closeBrowser, DEFAULT_BOOT } = require("./helper");

test.after(closeBrowser);

// What a card shows, read from the screen.
async function cardOf(h, id) {
  return h.page.$eval(`.dc[data-id="${id}"]`, (c) => {
    const kv = [...c.querySelectorAll(".kv > span")].map((s) => s.textContent);
    const exp = c.querySelector(".kv > span:nth-child(4)");
    return {
      badge: c.querySelector(".st").textContent + "|" + c.querySelector(".st").className,
      size: kv[1], expiry: kv[3], warn: getComputedStyle(exp).color === "rgb(180, 83, 9)",
      line: c.querySelector(".ln").textContent + (c.querySelector(".ln.g") ? "|grey" : ""),
      buttons: [...c.querySelectorAll(".row .btn")].map((b) => b.textContent + (b.disabled ? "|off" : "")),
    };
  });
}

const T = (y, m, d) => Date.UTC(y, m - 1, d, 4) / 1000; // noon in Taipei

test("cards in every state", async () => {
  const rows = [
    desk(1, { expires: T(2025, 3, 7), days_left: 30 }),
    desk(2, { hold: true, power: "off", days_left: 8 }),
    desk(3, { status: "expired", days_left: -2, expires: T(2025, 1, 2) }),
    desk(4, { status: "closing", status_name: "退租中", hold: false, days_left: null }),
    desk(5, { power: "off", spec: { ram: 8 }, days_left: 7 }),
    desk(6, { lines: [], spec: null, expires: 0, days_left: undefined }),
    desk(7, { hold: true, spec: { cpu: 0, ram: 16, disk: 0 } }),
    desk(8, { days_left: 0 }),
    desk(9), desk(10),
  ];
  const sessions = [{ id: "9", line: "香港二線", ms: 23, since: 1 }, { id: 10, line: "東京線", ms: -1, since: 1 }];
  const h = await signedIn(rows, { sessions });
  try {
    const want = {
      1: { badge: "運行中|st", size: "4 核 / 8 GB / 100 GB", expiry: "2025-03-07（30 天後）", warn: false,
        line: "線路：自動選擇最快的入口", buttons: ["連線", "⋯"] },
      2: { badge: "暫停|st w", size: "4 核 / 8 GB / 100 GB", expiry: "2026-01-01（8 天後）", warn: false,
        line: "關機中，開機後才能連線|grey", buttons: ["開機並連線", "⋯"] },
      3: { badge: "不可用|st off", size: "4 核 / 8 GB / 100 GB", expiry: "2025-01-02（已到期）", warn: true,
        line: "目前不能連線|grey", buttons: ["連線|off", "續費", "⋯"] },
      4: { badge: "退租中|st off", size: "4 核 / 8 GB / 100 GB", expiry: "2026-01-01", warn: false,
        line: "目前不能連線|grey", buttons: ["連線|off", "⋯"] },
      5: { badge: "已關機|st off", size: "8 GB", expiry: "2026-01-01（7 天後）", warn: true,
        line: "關機中，開機後才能連線|grey", buttons: ["開機並連線", "續費", "⋯"] },
      6: { badge: "運行中|st", size: "—", expiry: "—", warn: false, line: "線路：主線路", buttons: ["連線", "⋯"] },
      7: { badge: "暫停|st w", size: "16 GB", expiry: "2026-01-01（30 天後）", warn: false,
        line: "這台雲桌面已暫停，請聯絡客服|grey", buttons: ["連線|off", "⋯"] },
      8: { badge: "運行中|st", size: "4 核 / 8 GB / 100 GB", expiry: "2026-01-01（0 天後）", warn: true,
        line: "線路：自動選擇最快的入口", buttons: ["連線", "續費", "⋯"] },
      9: { badge: "已連線|st live", size: "4 核 / 8 GB / 100 GB", expiry: "2026-01-01（30 天後）", warn: false,
        line: "線路：香港二線23 ms", buttons: ["切換到這台", "中斷", "⋯"] },
      10: { badge: "已連線|st live", size: "4 核 / 8 GB / 100 GB", expiry: "2026-01-01（30 天後）", warn: false,
        line: "線路：東京線", buttons: ["切換到這台", "中斷", "⋯"] },
    };
    for (const id of Object.keys(want)) assert.deepEqual(await cardOf(h, id), want[id], "desktop " + id);
    assert.equal(await h.text(".hd h1"), "我的雲桌面（10）");
    assert.equal(await h.text('.dc[data-id="1"] .m'), "Windows 10 · 台北");
    // The primary button takes the free width; a disabled one is dimmed with a plain cursor.
    const look = await h.page.$eval('.dc[data-id="3"] .bp', (b) => [getComputedStyle(b).opacity, getComputedStyle(b).cursor]);
    assert.deepEqual(look, ["0.6", "default"]);
    const ms = await h.page.$eval('.dc[data-id="9"] .ln .ms', (e) => getComputedStyle(e).color);
    assert.equal(ms, "rgb(22, 163, 74)");
  } finally { await h.close(); }
});

test("expiry dates follow the computer's time zone", async () => {
  const at = Date.UTC(2025, 2, 7, 2) / 1000; // 2025-03-07 02:00 UTC
  for (const [tz, want] of [["Asia/Taipei", "2025-03-07"], ["America/Los_Angeles", "2025-03-06"]]) {
    const h = await signedIn([desk(1, { expires: at, days_left: null })], { timezone: tz });
    try { assert.equal((await cardOf(h, 1)).expiry, want); } finally { await h.close(); }
  }
});

test("a chosen line shows on every usable card", async () => {
  const h = await signedIn([desk(1), desk(2, { lines: [] }), desk(3, { power: "off" })],
    { boot: { prefs: { ...DEFAULT_BOOT.prefs, line: "香港二線" } } });
  try {
    assert.deepEqual(await h.texts(".ln"), ["線路：香港二線", "線路：香港二線", "關機中，開機後才能連線"]);
  } finally { await h.close(); }
});

test("service data is shown as text, never as markup", async () => {
  const x = "<img src=x onerror=alert(1)>";
  const rows = [desk(1, { name: x, remark: x + "'\"&", region: x, os: x, lines: [{ name: x }] }),
    desk(2, { status: "bad", status_name: x })];
  const h = await signedIn(rows, { boot: { email: x + "@example.com" }, sessions: [{ id: "1", line: x, ms: 1 }] });
  try {
    assert.equal(await h.count("#app img:not(.brand img)"), 0);
    assert.equal(await h.text('.dc[data-id="1"] .nm b'), x);
    assert.equal(await h.page.$eval('.dc[data-id="1"] .m', (e) => e.textContent), [x, x, x + "'\"&"].join(" · "));
    assert.equal(await h.text('.dc[data-id="2"] .st'), x);
    assert.equal(await h.page.$eval('.dc[data-id="1"] .ln', (e) => e.textContent), "線路：" + x + "1 ms");
    assert.equal(await h.page.$eval(".me > div:last-child > div", (e) => e.textContent), x + "@example.com");
    await h.page.click('.nv[data-p="line"]');
    assert.equal(await h.text('.lr[data-i="0"]'), x);
    await h.page.click('.nv[data-p="desk"]');
    await h.page.click('.dc[data-id="2"] [data-act="conn"]', { force: true });
    await h.event("ended", { id: "1", name: x });
    assert.equal((await h.toast()).text, "「" + x + "」已中斷連線");
    assert.equal(await h.count("#app img:not(.brand img), #toast img"), 0);
  } finally { await h.close(); }
});

test("a long name or remark never widens its card", async () => {
  const long = "很長的名字".repeat(30);
  const h = await signedIn([desk(1, { name: long, remark: long }), desk(2), desk(3)]);
  try {
    const widths = await h.page.$$eval(".dc", (cs) => cs.map((c) => c.getBoundingClientRect().width));
    assert.equal(new Set(widths).size, 1, String(widths));
    const m = await h.page.$eval('.dc[data-id="1"] .m', (e) => [e.scrollWidth > e.clientWidth, getComputedStyle(e).textOverflow]);
    assert.deepEqual(m, [true, "ellipsis"]);
  } finally { await h.close(); }
});

test("search: name, remark and region, any case; the count stays; caret kept", async () => {
  const rows = [desk(1, { name: "工作機", region: "HK" }), desk(2, { name: "家裡", remark: "備用 hk 線" }),
    desk(3, { name: "Dev box", region: "台北" }), desk(4, { name: null, remark: null, region: null })];
  const h = await signedIn(rows);
  try {
    const ids = async () => h.page.$$eval(".dc", (cs) => cs.map((c) => c.getAttribute("data-id")));
    await h.page.click("#q");
    await h.page.keyboard.type("hk");
    assert.deepEqual(await ids(), ["1", "2"]);
    assert.equal(await h.text(".hd h1"), "我的雲桌面（4）");
    // The field is redrawn on every keystroke; focus and caret survive it.
    await h.page.keyboard.press("ArrowLeft");
    await h.page.keyboard.type("x");
    assert.equal(await h.page.inputValue("#q"), "hxk");
    assert.deepEqual(await h.page.evaluate(() => [document.activeElement.id, document.activeElement.selectionStart]), ["q", 2]);
    assert.equal(await h.text(".empty"), "沒有符合的雲桌面選購雲桌面");
    await h.page.fill("#q", "  DEV ");
    assert.deepEqual(await ids(), ["3"]);
    await h.page.fill("#q", "");
    assert.deepEqual(await ids(), ["1", "2", "3", "4"]);
    // The search text survives page switches.
    await h.page.fill("#q", "家");
    await h.page.click('.nv[data-p="help"]');
    await h.page.click('.nv[data-p="desk"]');
    assert.equal(await h.page.inputValue("#q"), "家");
    assert.deepEqual(await ids(), ["2"]);
  } finally { await h.close(); }
});

test("search waits for an input-method composition to end before redrawing", async () => {
  const h = await signedIn([desk(1, { name: "工作機" }), desk(2, { name: "家裡" })]);
  try {
    const ids = async () => h.page.$$eval(".dc", (cs) => cs.map((c) => c.getAttribute("data-id")));
    await h.page.$eval("#q", (q) => {
      q.focus();
      q.dispatchEvent(new CompositionEvent("compositionstart", { bubbles: true }));
      q.value = "工";
      q.dispatchEvent(new InputEvent("input", { bubbles: true, isComposing: true }));
    });
    assert.deepEqual(await ids(), ["1", "2"]);
    assert.equal(await h.page.evaluate(() => document.activeElement.id), "q");
    await h.page.$eval("#q", (q) => q.dispatchEvent(new CompositionEvent("compositionend", { bubbles: true, data: "工" })));
    assert.deepEqual(await ids(), ["1"]);
    assert.equal(await h.page.inputValue("#q"), "工");
  } finally { await h.close(); }
});

test("search in Simplified mode finds what the user sees as well as the raw data", async () => {
  const h = await signedIn([desk(1, { name: "雲端一號" }), desk(2, { name: "測試機" })], { boot: { lang: "hans" } });
  try {
    const ids = async () => h.page.$$eval(".dc", (cs) => cs.map((c) => c.getAttribute("data-id")));
    assert.equal(await h.text('.dc[data-id="1"] .nm b'), "云端一号");
    await h.page.fill("#q", "云端");
    assert.deepEqual(await ids(), ["1"]);
    await h.page.fill("#q", "雲端");
    assert.deepEqual(await ids(), ["1"]);
    assert.equal(await h.page.inputValue("#q"), "云端", "the field shows the converted text");
    await h.page.fill("#q", "测试");
    assert.deepEqual(await ids(), ["2"]);
  } finally { await h.close(); }
});

test("empty account and its buy buttons open the service's pages (failures reported)", async () => {
  const h = await signedIn([], { rules: { open: [ok(null), fail("無法開啟瀏覽器")] } });
  try {
    assert.equal(await h.text(".empty"), "這個帳號還沒有雲桌面選購雲桌面");
    const gap = await h.page.$eval(".empty > div", (e) => getComputedStyle(e).marginTop);
    assert.equal(gap, "12px");
    await h.page.click(".empty .btn");
    await h.page.click("#buy");
    await h.waitCall("open", 2);
    assert.deepEqual((await h.calls("open")).map((c) => c.arg), [{ url: "/ydesktop.html" }, { url: "/ydesktop.html" }]);
    await h.waitToast("無法開啟瀏覽器");
    assert.match(await h.text(".note"), /^「⋯」選單：重新啟動、關機、重設登入密碼、在 Tolvane 控制台開啟。/);
  } finally { await h.close(); }
});

test("renew opens the console; refresh failure keeps the list", async () => {
  const h = await signedIn([desk(1, { days_left: 3 })], { rules: { open: ok(null) } });
  try {
    await h.page.click("text=續費");
    assert.deepEqual((await h.waitCall("open")).arg, { url: "/console/#desk" });
    await h.rule("desktops", fail("服務暫時無法使用"));
    await h.page.click("#rf");
    await h.waitToast("服務暫時無法使用");
    assert.equal(await h.count(".dc"), 1);
  } finally { await h.close(); }
});

test("disconnect: progress, then the card is no longer live; a failure keeps it", async () => {
  const h = await signedIn([desk(1)], { sessions: [{ id: "1", line: "甲線", ms: 4 }] });
  try {
    await h.page.click('[data-act="disc"]');
    assert.equal(await h.text('[data-act="disc"]'), "中斷中…");
    await h.answer("disconnect", fail("中斷失敗了"));
    assert.equal((await h.toast()).text, "中斷失敗了");
    assert.equal(await h.text(".st"), "已連線");
    await h.rule("disconnect", ok({ ok: true }));
    await h.page.click('[data-act="disc"]');
    await h.waitToast("已中斷連線");
    assert.deepEqual((await h.calls("disconnect")).map((c) => c.arg), [{ id: "1" }, { id: "1" }]);
    assert.equal(await h.text(".st"), "運行中");
  } finally { await h.close(); }
});

test("power menu: one open at a time, closed by a click elsewhere, entries send their action", async () => {
  const h = await signedIn([desk(1), desk(2)], { clock: true, rules: { open: ok(null) } });
  try {
    const menus = async () => h.page.$$eval(".menu", (ms) => ms.map((m) => m.closest(".dc").getAttribute("data-id")));
    await h.page.click('.dc[data-id="1"] [data-act="more"]');
    await h.tick(1);
    assert.deepEqual(await menus(), ["1"]);
    assert.deepEqual(await h.texts(".menu .mi"), ["重新啟動", "關機", "開機", "重設登入密碼", "在 Tolvane 控制台開啟"]);
    await h.page.click('.dc[data-id="2"] [data-act="more"]');
    await h.tick(1);
    assert.deepEqual(await menus(), ["2"]);
    await h.page.click(".hd h1");
    assert.deepEqual(await menus(), []);

    for (const label of ["重設登入密碼", "在 Tolvane 控制台開啟"]) {
      await h.page.click('.dc[data-id="1"] [data-act="more"]');
      await h.tick(1);
      await h.page.click(`.menu .mi:text-is("${label}")`);
      assert.deepEqual(await menus(), []);
    }
    await h.waitCall("open", 2);
    assert.deepEqual((await h.calls("open")).map((c) => c.arg.url), ["/console/#desk", "/console/#desk"]);
  } finally { await h.close(); }
});

async function power(h, id, label) {
  await h.page.click(`.dc[data-id="${id}"] [data-act="more"]`);
  await h.tick(1);
  await h.page.click(`.menu .mi:text-is("${label}")`);
}

test("power entries: progress on the primary button, the service's answer as a toast, a reload 20 s later", async () => {
  const h = await signedIn([desk(1)], { clock: true, rules: { power: null } });
  try {
    const cases = [
      ["重新啟動", "reboot", ok({ rows: [{ ok: true, manual: true }] }), "已通知客服重新啟動，完成後會通知你", ""],
      ["重新啟動", "reboot", ok({ rows: [{ ok: true }] }), "已送出重新啟動，約 1 分鐘內完成", ""],
      ["關機", "off", ok({ rows: [{ ok: false }] }), "關機失敗", "err"],
      ["開機", "on", ok({ rows: [{ ok: false, error: "已經是開機狀態" }] }), "已經是開機狀態", "err"],
      ["關機", "off", ok({ rows: [] }), "關機失敗", "err"],
      ["開機", "on", fail("連不上服務"), "連不上服務", "err"],
    ];
    let n = 0;
    for (const [label, action, reply, toastText, err] of cases) {
      await power(h, 1, label);
      const c = await h.waitCall("power", ++n);
      assert.deepEqual(c.arg, { id: "1", action });
      assert.equal(await h.text('.dc[data-id="1"] .bp'), label + "中…");
      await h.answer("power", reply);
      assert.deepEqual(await h.toast(), { text: toastText, cls: err ? "on err" : "on" }, label);
      assert.equal(await h.text('.dc[data-id="1"] .bp'), "連線");
    }
    // Two accepted actions: two reloads, 20 s after each.
    const lists = (await h.calls("desktops")).length;
    await h.tick(19990);
    assert.equal((await h.calls("desktops")).length, lists);
    await h.tick(5000);
    assert.equal((await h.calls("desktops")).length, lists + 2);
  } finally { await h.close(); }
});

test("power entries of a desktop that cannot connect still run, with progress on the menu button", async () => {
  const h = await signedIn([desk(1, { hold: true }), desk(2, { status: "suspended" })], { clock: true, rules: { power: null } });
  try {
    await power(h, 1, "重新啟動");
    assert.deepEqual((await h.waitCall("power")).arg, { id: "1", action: "reboot" });
    assert.equal(await h.text('.dc[data-id="1"] [data-act="more"]'), "重新啟動中…");
    // The same entry again while it runs is refused by the busy button.
    await h.page.click('.dc[data-id="1"] [data-act="more"]', { force: true });
    assert.equal((await h.calls("power")).length, 1);
    await h.answer("power", ok({ rows: [{ ok: true }] }));
    assert.equal((await h.toast()).text, "已送出重新啟動，約 1 分鐘內完成");
    assert.equal(await h.text('.dc[data-id="1"] [data-act="more"]'), "⋯");
    await power(h, 2, "開機");
    assert.deepEqual((await h.waitCall("power", 2)).arg, { id: "2", action: "on" });
  } finally { await h.close(); }
});

test("power on and connect: polls every 10 s until the desktop is up, then connects", async () => {
  const off = desk(5, { power: "off", name: "五號" });
  const h = await signedIn([off], { clock: true, rules: { power: ok({ rows: [{ ok: true }] }) } });
  try {
    await h.rule("desktops", ok({ rows: [off], sessions: [] }), ok({ rows: [off], sessions: [] }),
      ok({ rows: [{ ...off, power: "on" }], sessions: [] }));
    await h.page.click('[data-act="pon"]');
    assert.deepEqual((await h.waitCall("power")).arg, { id: "5", action: "on" });
    assert.equal((await h.toast()).text, "已送出開機，開好後自動連線（約 1 分鐘）");
    assert.equal(await h.text('[data-act="pon"]'), "開機中…");
    const lists = (await h.calls("desktops")).length;
    await h.tick(9999);
    assert.equal((await h.calls("desktops")).length, lists);
    await h.tick(1);
    assert.equal((await h.calls("desktops")).length, lists + 1);
    await h.tick(10000);
    await h.tick(10000);
    assert.equal((await h.calls("desktops")).length, lists + 3);
    assert.deepEqual((await h.waitCall("connect")).arg, { id: "5", name: "五號" });
    assert.equal(await h.count(".ov"), 1);
    await h.tick(60000);
    assert.equal((await h.calls("desktops")).length, lists + 3, "polling stops once connected");
  } finally { await h.close(); }
});

test("power on and connect: gives up after 18 polls, or at once when refused", async () => {
  const off = desk(5, { power: "off" });
  const h = await signedIn([off], { clock: true, rules: { power: [ok({ rows: [{ ok: true }] }), ok({ rows: [{ ok: false }] })] } });
  try {
    await h.rule("desktops", fail("暫時失敗"), ok({ rows: [off], sessions: [] }));
    const lists = (await h.calls("desktops")).length;
    await h.page.click('[data-act="pon"]');
    await h.waitCall("power");
    for (let i = 0; i < 18; i++) await h.tick(10000);
    assert.equal((await h.calls("desktops")).length, lists + 18);
    assert.deepEqual(await h.toast(), { text: "開機比較久，請稍後再按「連線」", cls: "on err" });
    assert.equal((await h.calls("connect")).length, 0);
    await h.page.click('[data-act="pon"]');
    await h.waitCall("power", 2);
    await h.settle();
    assert.deepEqual(await h.toast(), { text: "開機失敗", cls: "on err" });
  } finally { await h.close(); }
});
