// Traditional-to-Simplified conversion: the tables in ui/t2s.json, the page's own
// additions, and the conversion as the user sees it.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("fs");
const path = require("path");
const { execFileSync } = require("child_process");
const { open, closeBrowser, DEFAULT_BOOT, ROOT } = require("./helper");
const { ADDITIONS, byCodePoint } = require("../../tools/t2s/gen.js");

test.after(closeBrowser);

const T2S = JSON.parse(fs.readFileSync(path.join(ROOT, "ui", "t2s.json"), "utf8"));

test("t2s.json: header first, code point order, the rows the page relies on, our additions last", () => {
  assert.deepEqual(Object.keys(T2S), ["c", "p"]);
  const c = Object.entries(T2S.c), p = Object.entries(T2S.p);
  for (const t of [c, p]) assert.deepEqual(t[0], ["# Format: key", "value(s)"]);
  assert.equal(c.length, 4149);
  const keys = c.slice(1).map((e) => e[0]);
  for (let i = 1; i < keys.length; i++) assert.ok(byCodePoint(keys[i - 1], keys[i]) < 0, `${keys[i - 1]} before ${keys[i]}`);
  for (const [k, v] of [["雲", "云"], ["線", "线"], ["連", "连"], ["體", "体"], ["於", "于"], ["乾", "干"], ["徵", "征"], ["帳", "帐"], ["㑮", "㑮"]]) {
    assert.equal(T2S.c[k], v, k);
  }
  for (const [k, v] of [["一目瞭然", "一目了然"], ["項鍊", "项链"], ["黑沈沈", "黑沉沉"], ["魏徵", "魏徵"]]) assert.equal(T2S.p[k], v, k);
  assert.deepEqual(p.slice(-50), ADDITIONS);
  const table = p.slice(1, -50).map((e) => e[0]);
  for (let i = 1; i < table.length; i++) assert.ok(byCodePoint(table[i - 1], table[i]) < 0);
  // Characters beyond the BMP are kept as the source has them.
  assert.equal(c.filter(([k]) => k.codePointAt(0) > 0xffff).length, 356);
  assert.equal(c.filter(([, v]) => v.codePointAt(0) > 0xffff).length, 517);
});

test("t2s.json is exactly what tools/t2s/gen.js builds from opencc 1.4.2", () => {
  const out = execFileSync(process.execPath, [path.join(ROOT, "tools", "t2s", "gen.js"), "--check"], { encoding: "utf8" });
  assert.match(out, /up to date/);
});

// The service's message of a `logout` event goes into the sign-in form's error line
// through the page's conversion, as any other text does.
async function shown(h, text) {
  await h.event("logout", { msg: text });
  return h.text("#lerr");
}

test("Simplified mode converts whole words first, then characters", async () => {
  const h = await open({ boot: { ...DEFAULT_BOOT, lang: "hans" } });
  try {
    await h.page.locator("#lf").waitFor();
    // A character beyond the BMP that the table maps: it must pass unchanged.
    const astral = Object.entries(T2S.c).find(([k, v]) => k.length === 2 && k !== v)[0];
    const cases = [
      ["還沒有帳號？", "还没有账号？"],
      ["不用記 IP 和連接埠，登入就看得到", "不用记 IP 和端口，登录就看得到"],
      ["設定在下一次連線時生效。", "设置在下一次连接时生效。"],
      ["全螢幕", "全屏"],
      ["螢幕", "屏幕"],
      ["魏徵", "魏徵"],
      ["徵求", "征求"],
      ["啟動失敗：", "启动失败："],
      ["一目瞭然的項鍊，黑沈沈的雲", "一目了然的项链，黑沉沉的云"],
      ["通訊埠已封鎖", "端口已封禁"],
      ["amy@example.com 1.0.0 10.0.0.1:3389", "amy@example.com 1.0.0 10.0.0.1:3389"],
      [astral + "雲", astral + "云"],
    ];
    for (const [from, to] of cases) assert.equal(await shown(h, from), to, from);

    // Markup converts as a whole: attribute texts too, tags untouched.
    await shown(h, "");
    assert.equal(await h.page.getAttribute("#lci", "title"), "看不清楚？点一下换一张");
    assert.equal(await h.page.getAttribute("#lc", "maxlength"), "6");
    assert.equal(await h.text("#lgo"), "登录");
  } finally { await h.close(); }
});

test("Traditional mode leaves every text as written", async () => {
  const h = await open({});
  try {
    await h.page.locator("#lf").waitFor();
    for (const s of ["設定在下一次連線時生效。", "還沒有帳號？通訊埠"]) assert.equal(await shown(h, s), s);
    assert.equal(await h.page.getAttribute("#lci", "title"), "看不清楚？點一下換一張");
  } finally { await h.close(); }
});

test("without the tables only the page's own three additions convert", async () => {
  const h = await open({ noT2S: true, boot: { ...DEFAULT_BOOT, lang: "hans" } });
  try {
    await h.page.locator("#lf").waitFor();
    assert.equal(await shown(h, "帳號的連接埠和通訊埠在雲上"), "账號的端口和端口在雲上");
    assert.deepEqual(h.errors, []);
  } finally { await h.close(); }
});
