// Connection overlay and the live-session events: step, connected, ended, line,
// already, link.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { signedIn, ok, fail, desk, closeBrowser } = require("./helper");

test.after(closeBrowser);

// The overlay's steps as [state, mark, detail].
async function steps(h) {
  return h.page.$$eval(".ov .stp", (ss) => ss.map((s) => [s.className.replace("stp ", ""), s.querySelector(".d").textContent,
    s.querySelector(".sd").textContent]));
}

test("connect opens the overlay; step events move it; a failure offers close and support", async () => {
  const h = await signedIn([desk(1, { name: "工作機" }), desk(2)], { rules: { connect: null, disconnect: ok({ ok: true }), open: ok(null) } });
  try {
    await h.page.click('.dc[data-id="1"] [data-act="conn"]');
    assert.deepEqual((await h.waitCall("connect")).arg, { id: "1", name: "工作機" });
    assert.equal(await h.text(".ov h2"), "正在連線「工作機」");
    assert.deepEqual(await h.texts(".ov .stp > div > div:first-child"), ["確認帳號與雲桌面狀態", "建立加密線路", "登入 Windows", "開啟桌面"]);
    assert.deepEqual(await steps(h), [["go", "", ""], ["wait", "", ""], ["wait", "", ""], ["wait", "", ""]]);
    assert.equal(await h.text("#ovm"), "連不上時會自動換備用線路。");
    assert.equal(await h.text("#ovx"), "取消");

    await h.event("step", { id: "1", n: 1, st: "ok", text: "" });
    await h.event("step", { id: "1", n: 2, st: "ok", text: "香港二線 23 ms" });
    assert.deepEqual(await steps(h), [["ok", "✓", ""], ["ok", "✓", "香港二線 23 ms"], ["go", "", ""], ["wait", "", ""]]);
    await h.event("step", { id: "1", n: 3, st: "ok", text: "" });
    await h.event("step", { id: "1", n: 2, st: "ok", text: "again" });
    assert.deepEqual((await steps(h))[2], ["ok", "✓", ""], "a repeated ok leaves a step that moved on alone");
    assert.equal((await steps(h))[1][2], "again");

    // Not ours, or no such step: nothing changes.
    const before = await steps(h);
    await h.event("step", { id: "2", n: 4, st: "err", text: "x" });
    await h.event("step", { id: "1", n: 5, st: "err", text: "x" });
    await h.event("step", { id: "1", n: 0, st: "ok", text: "x" });
    assert.deepEqual(await steps(h), before);
    assert.equal(await h.text("#ovx"), "取消");

    await h.event("step", { id: "1", n: 4, st: "err", text: "遠端桌面程式沒有啟動" });
    await h.event("step", { id: "1", n: 4, st: "err", text: "遠端桌面程式沒有啟動" });
    assert.deepEqual((await steps(h))[3], ["err", "!", "遠端桌面程式沒有啟動"]);
    assert.equal(await h.text("#ovm"), "連線沒有成功。可以再試一次，或把畫面截圖給客服。");
    assert.deepEqual(await h.texts(".ov .row .btn"), ["關閉", "聯絡客服"]);
    await h.page.click("text=聯絡客服");
    assert.deepEqual((await h.waitCall("open")).arg, { url: "/contact.html" });
    // A failed connect reply adds nothing: the step already says it.
    await h.answer("connect", fail("遠端桌面程式沒有啟動"));
    assert.equal((await h.toast()).cls, "");
    await h.page.click("#ovx");
    assert.equal(await h.count(".ov"), 0);
    assert.deepEqual((await h.waitCall("disconnect")).arg, { id: "1" });
  } finally { await h.close(); }
});

test("an early failure leaves later steps dimmed", async () => {
  const h = await signedIn([desk(1)], { rules: { connect: null } });
  try {
    await h.page.click('[data-act="conn"]');
    await h.event("step", { id: "1", n: 1, st: "err", text: "這台雲桌面目前不能連線" });
    assert.deepEqual(await steps(h), [["err", "!", "這台雲桌面目前不能連線"], ["wait", "", ""], ["wait", "", ""], ["wait", "", ""]]);
    const dim = await h.page.$eval('.ov .stp[data-n="2"]', (s) => getComputedStyle(s).opacity);
    assert.equal(dim, "0.45");
  } finally { await h.close(); }
});

test("cancel closes at once and sends disconnect; the overlay survives redraws underneath", async () => {
  const h = await signedIn([desk(1)], { rules: { connect: null, disconnect: null } });
  try {
    await h.page.click('[data-act="conn"]');
    await h.event("ended", { id: "1", name: "x" });
    await h.event("logout", { msg: "請重新登入" });
    assert.equal(await h.count("#lf"), 1);
    assert.equal(await h.count(".ov"), 1);
    await h.page.click("#ovx");
    assert.equal(await h.count(".ov"), 0);
    assert.deepEqual((await h.waitCall("disconnect")).arg, { id: "1" });
  } finally { await h.close(); }
});

test("connected: the card goes live and the overlay closes 1200 ms later", async () => {
  const h = await signedIn([desk(1)], { clock: true, rules: { connect: null } });
  try {
    await h.page.click('[data-act="conn"]');
    await h.event("connected", { id: "1", line: "香港二線", ms: 31 });
    assert.equal(await h.text("#ovm"), "已連線，雲桌面視窗已經打開。");
    assert.equal(await h.text(".st"), "已連線");
    assert.deepEqual(await h.texts(".dc .row .btn"), ["切換到這台", "中斷", "⋯"]);
    assert.equal(await h.page.$eval(".ln", (e) => e.textContent), "線路：香港二線31 ms");
    await h.tick(1199);
    assert.equal(await h.count(".ov"), 1);
    await h.tick(1);
    assert.equal(await h.count(".ov"), 0);
  } finally { await h.close(); }
});

test("connected after cancel still records the session", async () => {
  const h = await signedIn([desk(1)], { rules: { connect: null, disconnect: null } });
  try {
    await h.page.click('[data-act="conn"]');
    await h.page.click("#ovx");
    await h.event("connected", { id: "1", line: "甲線", ms: 3 });
    assert.equal(await h.text(".st"), "已連線");
  } finally { await h.close(); }
});

test("ended: live mark goes and a toast names the desktop; on another page nothing is redrawn", async () => {
  const h = await signedIn([desk(1, { name: "工作機" })], { sessions: [{ id: "1", line: "甲線", ms: 3 }] });
  try {
    await h.event("ended", { id: "1", name: "工作機" });
    assert.equal(await h.text(".st"), "運行中");
    assert.equal((await h.toast()).text, "「工作機」已中斷連線");

    await h.event("connected", { id: "1", line: "甲線", ms: 3 });
    await h.page.click('.nv[data-p="set"]');
    await h.page.evaluate(() => { document.querySelector(".sw").dataset.mark = "kept"; });
    await h.event("ended", { id: "1", name: "工作機" });
    assert.equal(await h.page.$eval(".sw", (e) => e.dataset.mark), "kept");
    assert.equal((await h.toast()).text, "「工作機」已中斷連線");
    await h.page.click('.nv[data-p="desk"]');
    assert.equal(await h.text(".st"), "運行中");
  } finally { await h.close(); }
});

test("line: a live card changes its line and keeps its ms; other desktops are ignored", async () => {
  const h = await signedIn([desk(1), desk(2)], { sessions: [{ id: "1", line: "甲線", ms: 12 }] });
  try {
    await h.event("line", { id: "1", line: "乙線" });
    assert.equal(await h.page.$eval('.dc[data-id="1"] .ln', (e) => e.textContent), "線路：乙線12 ms");
    assert.equal((await h.toast()).text, "主線路連不上，已自動換到「乙線」");
    await h.page.evaluate(() => { document.getElementById("toast").textContent = ""; });
    await h.event("line", { id: "2", line: "丙線" });
    assert.equal((await h.toast()).text, "");
    assert.equal(await h.text('.dc[data-id="2"] .ln'), "線路：自動選擇最快的入口");
  } finally { await h.close(); }
});

test("switch to a live desktop: no overlay, connect with the id only, the host's `already` toast", async () => {
  const h = await signedIn([desk(1)], { sessions: [{ id: "1", line: "甲線", ms: 12 }], rules: { connect: ok({ already: true }) } });
  try {
    await h.page.click("text=切換到這台");
    assert.deepEqual((await h.waitCall("connect")).arg, { id: "1" });
    await h.event("already", { id: "1" });
    assert.equal(await h.count(".ov"), 0);
    assert.equal((await h.toast()).text, "這台已經連線中，請切換到遠端桌面視窗");
  } finally { await h.close(); }
});

test("`already` for a desktop the page thought idle: the overlay closes and the list is fetched", async () => {
  const h = await signedIn([desk(1)], { rules: { connect: null } });
  try {
    await h.page.click('[data-act="conn"]');
    const lists = (await h.calls("desktops")).length;
    await h.rule("desktops", ok({ rows: [desk(1)], sessions: [{ id: "1", line: "甲線", ms: 9 }] }));
    await h.event("already", { id: "1" });
    await h.answer("connect", ok({ already: true }));
    assert.equal(await h.count(".ov"), 0);
    await h.waitCall("desktops", lists + 1);
    await h.page.locator(".st.live").waitFor();
    assert.equal((await h.toast()).text, "這台已經連線中，請切換到遠端桌面視窗");
  } finally { await h.close(); }
});

test("link grammar: scheme any case, any slashes, first 12 digits; anything else does nothing", async () => {
  const rows = [desk(12345, { name: "甲" }), desk("123456789012", { name: "乙" })];
  const h = await signedIn(rows, { rules: { connect: null, disconnect: ok({ ok: true }) } });
  try {
    const cases = [
      ["tolvanevd://connect/12345", "12345"], ["TOLVANEVD:connect/12345", "12345"], ["tolvanevd:///connect/12345/", "12345"],
      ["ToLvAnEvD://CoNnEcT/12345?x=1", "12345"], ["tolvanevd://connect/1234567890123", "123456789012"],
      ["tolvanevd://open/12345", null], ["tolvanevd://connect/", null], [" tolvanevd://connect/12345", null],
      ["tolvanevd://connect/١٢٣", null], ["https://connect/12345", null],
    ];
    let n = 0;
    for (const [link, id] of cases) {
      if (await h.count(".ov")) await h.page.click("#ovx");
      await h.page.click('.nv[data-p="help"]');
      await h.event("link", { link });
      const calls = await h.calls("connect");
      if (id === null) {
        assert.equal(calls.length, n, link);
        assert.equal(await h.text(".hd h1"), "說明與客服", link);
      } else {
        assert.equal(calls.length, ++n, link);
        assert.equal(calls[n - 1].arg.id, id, link);
        assert.match(await h.text(".hd h1"), /^我的雲桌面/);
        assert.equal(await h.count(".ov"), 1);
      }
    }
  } finally { await h.close(); }
});

test("link for a desktop not in the list: the desk page and an error toast, no overlay", async () => {
  const h = await signedIn([desk(1)]);
  try {
    await h.page.click('.nv[data-p="line"]');
    await h.event("link", { link: "tolvanevd://connect/42" });
    assert.match(await h.text(".hd h1"), /^我的雲桌面/);
    assert.deepEqual(await h.toast(), { text: "找不到這台雲桌面（可能不屬於目前登入的帳號）", cls: "on err" });
    assert.equal(await h.count(".ov"), 0);
    assert.equal((await h.calls("connect")).length, 0);
  } finally { await h.close(); }
});

test("the overlay in Simplified mode", async () => {
  const h = await signedIn([desk(1, { name: "雲端" })], { boot: { lang: "hans" }, rules: { connect: null } });
  try {
    await h.page.click('[data-act="conn"]');
    assert.equal(await h.text(".ov h2"), "正在连接「云端」");
    await h.event("step", { id: "1", n: 2, st: "err", text: "線路都連不上" });
    assert.equal(await h.text('.stp[data-n="2"] .sd'), "线路都连不上");
    assert.equal(await h.text("#ovm"), "连接没有成功。可以再试一次，或把画面截图给客服。");
    assert.deepEqual(await h.texts(".ov .row .btn"), ["关闭", "联络客服"]);
  } finally { await h.close(); }
});
