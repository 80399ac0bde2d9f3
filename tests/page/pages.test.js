// Lines, settings and help pages.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { signedIn, ok, fail, desk, closeBrowser, DEFAULT_BOOT } = require("./helper");

test.after(closeBrowser);

async function on(h, key) {
  await h.page.click(`.nv[data-p="${key}"]`);
}

// Rows of the line list as [text, chosen, figure colour].
async function lineRows(h) {
  return h.page.$$eval(".lr", (rs) => rs.map((r) => {
    const ms = r.querySelector(".ms");
    return [r.firstElementChild.textContent, r.classList.contains("on"), ms ? ms.textContent + "|" + getComputedStyle(ms).color : ""];
  }));
}

test("lines: no desktops means only the automatic row, chosen, and a hint", async () => {
  const h = await signedIn([]);
  try {
    await on(h, "line");
    assert.deepEqual(await lineRows(h), [["自動選擇（每次連線前測速，選最快的入口）", true, ""]]);
    assert.equal(await h.text(".lines .mu"), "還沒有可以選的入口（需要有運行中的雲桌面）");
    assert.equal(await h.text(".grp .note"), "全部線路都經過Tolvane加密加速網絡。手動指定的入口連不上時，會自動改用其他入口。");
  } finally { await h.close(); }
});

test("lines: names across desktops, once each, in order of first appearance; choosing stores the raw name", async () => {
  const rows = [desk(1, { lines: [{ name: "香港二線" }, { name: "台北一線" }] }), desk(2, { lines: [{ name: "台北一線" }, { name: "東京線" }, { name: "" }] })];
  const h = await signedIn(rows, { boot: { lang: "hans" }, rules: { settings: null } });
  try {
    await on(h, "line");
    assert.deepEqual((await lineRows(h)).map((r) => r[0]), ["自动选择（每次连接前测速，选最快的入口）", "香港二线", "台北一线", "东京线"]);
    await h.page.click("text=台北一线");
    const c = await h.waitCall("settings");
    assert.equal(c.arg.set.line, "台北一線", "the name as the service sent it");
    assert.deepEqual(Object.keys(c.arg.set).sort(), Object.keys(DEFAULT_BOOT.prefs).sort());
    await h.answer("settings", ok({ ...c.arg.set }));
    assert.equal((await h.toast()).text, "已储存");
    assert.deepEqual((await lineRows(h)).map((r) => r[1]), [false, false, true, false]);
    // Cards show the chosen line.
    await on(h, "desk");
    assert.equal(await h.text('.dc[data-id="1"] .ln'), "线路：台北一线");
    await on(h, "line");
    await h.page.click(".lr >> nth=0");
    assert.equal((await h.waitCall("settings", 2)).arg.set.line, "");
    await h.answer("settings", ok({ ...DEFAULT_BOOT.prefs, line: "" }));
    assert.deepEqual((await lineRows(h)).map((r) => r[1]), [true, false, false, false]);
  } finally { await h.close(); }
});

test("lines: a failed save is reported and the choice holds for this run", async () => {
  const h = await signedIn([desk(1)], { rules: { settings: fail("設定檔寫不進去") } });
  try {
    await on(h, "line");
    await h.page.click("text=台北一線");
    await h.waitToast("設定檔寫不進去");
    assert.equal((await h.toast()).cls, "on err");
    assert.deepEqual((await lineRows(h)).map((r) => r[1]), [false, true]);
  } finally { await h.close(); }
});

test("speed test: the first running desktop is measured; 80 green, 81 amber, −1 red", async () => {
  const rows = [desk(1, { power: "off", lines: [{ name: "甲" }] }), desk(2, { hold: true, lines: [] }), desk(3, { status: "x", lines: [] }),
    desk(4, { lines: [{ name: "甲" }, { name: "乙" }, { name: "丙" }] }), desk(5, { lines: [{ name: "丁" }] })];
  const h = await signedIn(rows, { rules: { measure: null } });
  try {
    await on(h, "line");
    await h.page.click("#mt");
    assert.deepEqual((await h.waitCall("measure")).arg, { id: "4" });
    assert.equal(await h.text("#mt"), "測速中…");
    await h.answer("measure", ok({ rows: [{ name: "甲", ms: 80 }, { name: "乙", ms: 81 }, { name: "丙", ms: -1 }] }));
    assert.equal((await h.toast()).text, "測速完成");
    assert.deepEqual((await lineRows(h)).slice(1), [
      ["甲", false, "80 ms|rgb(22, 163, 74)"], ["乙", false, "81 ms|rgb(180, 83, 9)"], ["丙", false, "連不上|rgb(194, 65, 12)"],
      ["丁", false, ""],
    ]);
    // A failed test keeps the old figures.
    await h.rule("measure", fail("測速失敗了"));
    await h.page.click("#mt");
    await h.waitToast("測速失敗了");
    assert.equal((await lineRows(h))[1][2], "80 ms|rgb(22, 163, 74)");
  } finally { await h.close(); }
});

test("speed test: results land in the list even when the user moved on", async () => {
  const h = await signedIn([desk(1)], { rules: { measure: null } });
  try {
    await on(h, "line");
    await h.page.click("#mt");
    await on(h, "help");
    await h.answer("measure", ok({ rows: [{ name: "台北一線", ms: 5 }] }));
    assert.equal((await h.toast()).text, "測速完成");
    assert.equal(await h.text(".hd h1"), "說明與客服");
    await on(h, "line");
    assert.equal((await lineRows(h))[1][2].split("|")[0], "5 ms");
  } finally { await h.close(); }
});

test("speed test without a running desktop sends nothing", async () => {
  const h = await signedIn([desk(1, { power: "off" }), desk(2, { hold: true }), desk(3, { status: "expired" })]);
  try {
    await on(h, "line");
    await h.page.click("#mt");
    assert.deepEqual(await h.toast(), { text: "需要一台運行中的雲桌面才能測速", cls: "on err" });
    assert.equal((await h.calls("measure")).length, 0);
  } finally { await h.close(); }
});

// The settings page as [label, on] for switches and [label, shown option] for selects.
async function options(h) {
  return h.page.$$eval(".opt", (os) => os.map((o) => {
    const label = o.firstElementChild.firstChild.textContent;
    const sw = o.querySelector(".sw"), sel = o.querySelector("select");
    return [label, sw ? sw.classList.contains("on") : sel.options[sel.selectedIndex].text];
  }));
}

test("settings: a fresh profile, switches flip and save the whole record", async () => {
  const h = await signedIn([desk(1)], { rules: { settings: null } });
  try {
    await on(h, "set");
    assert.deepEqual(await h.texts(".grp h3"), ["顯示", "本機裝置"]);
    assert.deepEqual(await options(h), [["全螢幕", true], ["使用全部螢幕", false], ["介面語言", "跟系統"],
      ["剪貼簿同步", true], ["本機印表機", true], ["本機磁碟", false], ["聲音", "在本機播放"], ["麥克風", false]]);
    assert.equal(await h.text(".note"), "設定在下一次連線時生效。版本 1.0.0");

    await h.page.click('.sw[data-k="full"]');
    assert.equal(await h.page.$eval('.sw[data-k="full"]', (e) => e.classList.contains("on")), false, "flips at once");
    const c = await h.waitCall("settings");
    assert.deepEqual(c.arg, { set: { ...DEFAULT_BOOT.prefs, full: false } });
    await h.answer("settings", ok({ ...DEFAULT_BOOT.prefs, full: false }));
    assert.equal((await h.toast()).text, "已儲存");

    await h.page.selectOption("#aud", "remote");
    assert.equal((await h.waitCall("settings", 2)).arg.set.audio, "remote");
    await h.answer("settings", fail("存不進去"));
    assert.deepEqual(await h.toast(), { text: "存不進去", cls: "on err" });
    // Nothing is rolled back.
    await h.page.click('.sw[data-k="mic"]');
    assert.deepEqual((await h.waitCall("settings", 3)).arg.set, { ...DEFAULT_BOOT.prefs, full: false, audio: "remote", mic: true });
  } finally { await h.close(); }
});

test("settings: the language switch redraws the frame at once and back", async () => {
  const h = await signedIn([desk(1)], { rules: { settings: null } });
  try {
    await on(h, "set");
    await h.page.selectOption("#lang", "hans");
    assert.deepEqual(await h.texts(".nv"), ["我的云桌面", "线路", "设置", "说明与客服"]);
    assert.equal(await h.text(".hd h1"), "设置");
    assert.equal(await h.page.$eval("#lang", (s) => s.options[s.selectedIndex].text), "简体中文");
    assert.equal((await h.waitCall("settings")).arg.set.lang, "hans");
    await h.answer("settings", ok({ ...DEFAULT_BOOT.prefs, lang: "hans" }));
    assert.equal((await h.toast()).text, "已储存");
    // The document's language and title stay as start set them.
    assert.equal(await h.page.evaluate(() => document.documentElement.lang), "zh-Hant");
    assert.equal(await h.page.title(), "Tolvane雲桌面");

    await h.page.selectOption("#lang", "");
    assert.deepEqual(await h.texts(".nv"), ["我的雲桌面", "線路", "設定", "說明與客服"]);
    assert.equal((await h.waitCall("settings", 2)).arg.set.lang, "");
  } finally { await h.close(); }
});

test("settings: following the system on a Simplified system", async () => {
  const h = await signedIn([desk(1)], { boot: { lang: "hans", prefs: { ...DEFAULT_BOOT.prefs, lang: "hant" } }, rules: { settings: ok(DEFAULT_BOOT.prefs) } });
  try {
    assert.equal(await h.text('.nv[data-p="set"]'), "設定");
    await on(h, "set");
    await h.page.selectOption("#lang", "");
    assert.equal(await h.text('.nv[data-p="set"]'), "设置");
  } finally { await h.close(); }
});

test("help: six questions, the key combination as code, the contact button", async () => {
  const h = await signedIn([desk(1)], { boot: { site: "雲站" }, rules: { open: ok(null) } });
  try {
    await on(h, "help");
    assert.deepEqual(await h.texts(".help b"), ["還能用原來的遠端桌面連嗎？", "連線時跳出的視窗是什麼？", "怎麼傳檔案？",
      "怎麼按 Ctrl+Alt+Del？", "連不上怎麼辦？", "登入密碼忘了？"]);
    assert.equal(await h.text(".help code"), "Ctrl+Alt+End");
    assert.match(await h.text(".help p:last-child"), /到 雲站 控制台重設。$/);
    assert.equal(await h.page.$eval(".help", (e) => getComputedStyle(e).maxWidth), "760px");
    await h.page.click("text=聯絡客服");
    assert.deepEqual((await h.waitCall("open")).arg, { url: "/contact.html" });
  } finally { await h.close(); }
});
