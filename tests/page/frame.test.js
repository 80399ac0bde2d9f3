// Page frame: the call layer over the bridge, start-up, language choice, the start
// failure text, the toast line, busy buttons, the context menu and the update banner.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { open, signedIn, ok, fail, desk, closeBrowser, DEFAULT_BOOT } = require("./helper");

test.after(closeBrowser);

test("bridge: ids count from 1, stray replies are ignored, replies settle their own call in any order", async () => {
  const h = await signedIn([desk(1)], { sessions: [{ id: "1", line: "台北一線", ms: 12, since: 0 }] });
  try {
    const calls = await h.calls();
    assert.deepEqual(calls.slice(0, 4).map((c) => [c.id, c.cmd]), [[1, "boot"], [2, "desktops"], [3, "pending"], [4, "version"]]);
    assert.deepEqual(calls[0].arg, {}, "a command without argument gets an empty object");

    // A second reply for the answered boot call changes nothing.
    await h.page.evaluate(() => window.__done(1, true, { logged: false, email: "x" }));
    await h.settle();
    assert.equal(await h.count("#lf"), 0);

    // Refresh (slow) and disconnect (quick) outstanding together; the later one answers first.
    await h.rule("desktops", null);
    await h.page.click("#rf");
    await h.page.click('[data-act="disc"]');
    await h.answer("disconnect", ok({ ok: true }));
    assert.equal((await h.toast()).text, "已中斷連線");
    assert.equal(await h.text(".dc .st"), "運行中");
    await h.answer("desktops", ok({ rows: [desk(1, { name: "改名了" })], sessions: [] }));
    assert.equal(await h.text(".dc .nm b"), "改名了");

    // An event nobody handles is ignored without error.
    await h.event("nosuch", { a: 1 });
    assert.deepEqual(h.errors, []);
  } finally { await h.close(); }
});

test("bridge: a call the binding refuses fails with the binding's message and its id is dropped", async () => {
  const h = await open({ rules: { captcha: { refuse: "__host refused: bad call" } } });
  try {
    await h.page.locator("#lerr").filter({ hasText: "refused" }).waitFor();
    assert.equal(await h.text("#lerr"), "__host refused: bad call");
    const id = (await h.calls("captcha"))[0].id;
    // A late reply for the refused id finds no call to settle.
    await h.page.evaluate((i) => window.__done(i, true, { key: "late", image: "" }), id);
    await h.settle();
    assert.equal(await h.page.getAttribute("#lci", "src"), null);
  } finally { await h.close(); }
});

test("start signed out: sign-in screen, no pending link asked, version asked after", async () => {
  const h = await open({});
  try {
    await h.page.locator("#lf h2").waitFor();
    await h.settle();
    assert.deepEqual((await h.calls()).map((c) => c.cmd), ["boot", "captcha", "version"]);
    assert.equal(await h.page.title(), "Tolvane雲桌面");
  } finally { await h.close(); }
});

test("start signed in: frame drawn before the list arrives, then pending, then version", async () => {
  const h = await open({ boot: { ...DEFAULT_BOOT, logged: true, email: "amy@example.com" } });
  try {
    await h.waitCall("desktops");
    assert.equal(await h.text(".empty"), "這個帳號還沒有雲桌面選購雲桌面");
    assert.deepEqual((await h.calls()).map((c) => c.cmd), ["boot", "desktops"]);
    await h.answer("desktops", ok({ rows: [desk(7)], sessions: [] }));
    assert.equal(await h.count(".dc"), 1);
    await h.waitCall("version");
    assert.deepEqual((await h.calls()).map((c) => c.cmd), ["boot", "desktops", "pending", "version"]);
  } finally { await h.close(); }
});

test("start with a pending link connects that desktop", async () => {
  const h = await signedIn([desk(1), desk(2, { name: "第二台" })], { rules: { pending: ok({ link: "tolvanevd://connect/2" }) } });
  try {
    const c = await h.waitCall("connect");
    assert.deepEqual(c.arg, { id: "2", name: "第二台" });
    assert.equal(await h.text(".ov h2"), "正在連線「第二台」");
  } finally { await h.close(); }
});

test("display language: prefs first, then the system, else Traditional", async () => {
  const cases = [
    { prefs: "", sys: "hans", want: "hans" },
    { prefs: "hant", sys: "hans", want: "hant" },
    { prefs: "hans", sys: "hant", want: "hans" },
    { prefs: "", sys: "", want: "hant" },
  ];
  for (const c of cases) {
    const h = await open({ boot: { ...DEFAULT_BOOT, lang: c.sys, prefs: { ...DEFAULT_BOOT.prefs, lang: c.prefs } } });
    try {
      await h.page.locator("#lf h2").waitFor();
      const got = { lang: await h.page.evaluate(() => document.documentElement.lang), title: await h.page.title(), h: await h.text("#lf h2") };
      const want = c.want === "hans" ? { lang: "zh-Hans", title: "Tolvane云桌面", h: "登录Tolvane账号" }
        : { lang: "zh-Hant", title: "Tolvane雲桌面", h: "登入Tolvane帳號" };
      assert.deepEqual(got, want, JSON.stringify(c));
    } finally { await h.close(); }
  }
});

test("start failure shows the prefix (converted) and the message (as text, unconverted)", async () => {
  const cases = [
    { rules: { boot: fail("連不上服務<b>x</b>") }, want: "啟動失敗：連不上服務<b>x</b>" },
    { boot: { ...DEFAULT_BOOT, logged: true, lang: "hans" }, rules: { desktops: fail("連不上服務") }, want: "启动失败：連不上服務" },
    { boot: { ...DEFAULT_BOOT, logged: true }, rules: { desktops: ok({ rows: [] }), pending: fail("壞了") }, want: "啟動失敗：壞了" },
  ];
  for (const c of cases) {
    const h = await open(c);
    try {
      await h.page.waitForFunction(() => /失[敗败]/.test(document.getElementById("app").textContent));
      assert.equal(await h.text("#app"), c.want);
      assert.equal(await h.count("#app b, #app button, #app input"), 0);
      assert.equal(await h.page.$eval("#app > div", (d) => getComputedStyle(d).padding), "40px");
    } finally { await h.close(); }
  }
});

test("stored sign-in rejected during start: the sign-in screen with the service's reason stays", async () => {
  const h = await open({ boot: { ...DEFAULT_BOOT, logged: true, email: "amy@example.com" } });
  try {
    await h.waitCall("desktops");
    // The host sends the event first, then the failed reply.
    await h.event("logout", { msg: "登入已失效，請重新登入" });
    await h.answer("desktops", fail("登入已失效，請重新登入"));
    await h.waitCall("version");
    assert.equal(await h.text("#lerr"), "登入已失效，請重新登入");
    assert.equal(await h.page.inputValue("#le"), "amy@example.com");
    assert.equal((await h.calls("pending")).length, 0);
  } finally { await h.close(); }
});

test("update banner: shown only for a newer version, by numeric parts", async () => {
  const cases = [
    ["1.0.0", "1.0.1", true], ["1.0.0", "1.0", false], ["1.0.0", "1.0.0.9", false], ["1.9.9", "2", true],
    ["1.9.0", "1.10.0", true], ["1.0.0", "1.0.0-beta", false], ["1.0.0", "", false], ["1.0.0", "1.0.0", false],
    ["1.2.0", "1.1.9", false],
  ];
  for (const [mine, theirs, shown] of cases) {
    const h = await signedIn([desk(1)], { boot: { ver: mine }, rules: { version: ok({ version: theirs, notes: "修正<i>連線</i>" }) } });
    try {
      await h.waitCall("version");
      await h.settle();
      assert.equal(await h.count(".banner"), shown ? 1 : 0, `${theirs} against ${mine}`);
      if (shown) {
        assert.equal(await h.text(".banner b"), "有新版本 " + theirs);
        assert.equal(await h.text(".banner .mu"), "修正<i>連線</i>");
      }
    } finally { await h.close(); }
  }
});

test("update: progress on the button, toast on success, host's message on failure", async () => {
  const h = await signedIn([desk(1)], { rules: { version: ok({ version: "1.1.0", notes: "" }) } });
  try {
    await h.page.locator("#upd").waitFor();
    await h.page.click("#upd");
    assert.equal(await h.text("#upd"), "下載中…");
    assert.equal(await h.count("#upd .spin"), 1);
    assert.ok(await h.page.isDisabled("#upd"));
    await h.answer("update", fail("下載的檔案簽章不符"));
    assert.deepEqual(await h.toast(), { text: "下載的檔案簽章不符", cls: "on err" });
    assert.equal(await h.text("#upd"), "立即更新");
    await h.rule("update", ok(null));
    await h.page.click("#upd");
    await h.waitToast("更新完成，正在重新開啟…");
  } finally { await h.close(); }
});

test("toast: a new toast replaces the shown one and runs its own full time", async () => {
  const h = await signedIn([desk(1)], { clock: true });
  try {
    await h.event("already", {});
    await h.tick(1000);
    await h.event("ended", { id: "1", name: "甲" });
    assert.deepEqual(await h.toast(), { text: "「甲」已中斷連線", cls: "on" });
    await h.tick(2599);
    assert.equal((await h.toast()).cls, "on");
    await h.tick(1);
    assert.equal((await h.toast()).cls, "");
    // An error toast stays 5000 ms.
    await h.event("link", { link: "tolvanevd://connect/99" });
    assert.deepEqual(await h.toast(), { text: "找不到這台雲桌面（可能不屬於目前登入的帳號）", cls: "on err" });
    await h.tick(4999);
    assert.equal((await h.toast()).cls, "on err");
    await h.tick(1);
    assert.equal((await h.toast()).cls, "");
  } finally { await h.close(); }
});

test("busy: a second click does nothing; a redraw meanwhile leaves the new button as drawn", async () => {
  const h = await signedIn([desk(1)], { rules: { desktops: [ok({ rows: [desk(1)] }), null] } });
  try {
    await h.page.click("#rf");
    assert.equal(await h.text("#rf"), "更新中…");
    await h.page.click("#rf", { force: true });
    assert.equal((await h.calls("desktops")).length, 2, "boot list + one refresh");
    await h.answer("desktops", ok({ rows: [desk(1), desk(2)], sessions: [] }));
    assert.equal(await h.count(".dc"), 2);
    assert.equal(await h.text("#rf"), "重新整理");
    assert.equal(await h.page.isEnabled("#rf"), true);

    // Disconnect runs, the list is redrawn under it, then the call fails: the new
    // button is not touched and the failure is reported once.
    await h.event("connected", { id: "1", line: "甲線", ms: 5 });
    await h.page.click('[data-act="disc"]');
    await h.event("connected", { id: "2", line: "乙線", ms: 6 });
    assert.equal(await h.text('.dc[data-id="1"] [data-act="disc"]'), "中斷");
    await h.answer("disconnect", fail("中斷失敗"));
    assert.deepEqual(await h.toast(), { text: "中斷失敗", cls: "on err" });
    assert.equal(await h.page.isEnabled('.dc[data-id="1"] [data-act="disc"]'), true);
    assert.deepEqual(h.errors, []);
  } finally { await h.close(); }
});

test("context menu: kept in input fields, suppressed elsewhere", async () => {
  const h = await signedIn([desk(1)]);
  try {
    const prevented = (sel) => h.page.$eval(sel, (el) => !el.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true })));
    assert.equal(await prevented("#q"), false);
    assert.equal(await prevented(".dc .nm b"), true);
    assert.equal(await prevented(".side"), true);
  } finally { await h.close(); }
});

test("navigation: each entry shows its page and is highlighted", async () => {
  const h = await signedIn([desk(1)]);
  try {
    for (const [key, title] of [["line", "線路"], ["set", "設定"], ["help", "說明與客服"], ["desk", "我的雲桌面（1）"]]) {
      await h.page.click(`.nv[data-p="${key}"]`);
      assert.equal(await h.text(".hd h1"), title);
      assert.deepEqual(await h.texts(".nv.on"), [await h.text(`.nv[data-p="${key}"]`)]);
    }
    assert.deepEqual(await h.texts(".nv"), ["我的雲桌面", "線路", "設定", "說明與客服"]);
  } finally { await h.close(); }
});

test("sign-out: spinner on the link, sign-in screen and toast; a failure keeps the frame", async () => {
  const h = await signedIn([desk(1)]);
  try {
    await h.page.click("#so");
    assert.equal(await h.count("#so .spin"), 1);
    assert.equal(await h.text("#so"), "");
    await h.answer("logout", fail("網路不通"));
    assert.deepEqual(await h.toast(), { text: "網路不通", cls: "on err" });
    assert.equal(await h.text("#so"), "登出");
    await h.rule("logout", ok({ ok: true }));
    await h.page.click("#so");
    await h.page.locator("#lf").waitFor();
    assert.equal((await h.toast()).text, "已登出");
    assert.equal(await h.page.inputValue("#le"), "amy@example.com");
    assert.equal(await h.text("#lerr"), "");
  } finally { await h.close(); }
});
