// Sign-in screens: both steps, their failures, the captcha, site links and the
// `logout` event.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { open, ok, fail, desk, closeBrowser, DEFAULT_BOOT } = require("./helper");

test.after(closeBrowser);

const focused = (h) => h.page.evaluate(() => document.activeElement && document.activeElement.id);

async function ready(o) {
  const h = await open(o);
  await h.page.locator("#lf h2").waitFor();
  await h.settle();
  return h;
}

test("step one: empty form with focus in Email; a stored email is prefilled with focus in the password", async () => {
  let h = await ready({});
  try {
    assert.equal(await h.text("#lf h2"), "登入Tolvane帳號");
    assert.equal(await h.page.inputValue("#le"), "");
    assert.equal(await focused(h), "le");
    assert.equal(await h.page.getAttribute("#lci", "src"), "data:image/gif;base64,R0lGODlhAQABAAAAACw=");
    assert.deepEqual(await h.texts(".lhero li"), ["不用記 IP 和連接埠，登入就看得到", "專屬加密線路，自動選最快的入口", "剪貼簿、印表機、多螢幕都能用"]);
  } finally { await h.close(); }
  h = await ready({ boot: { ...DEFAULT_BOOT, email: "amy@example.com" } });
  try {
    assert.equal(await h.page.inputValue("#le"), "amy@example.com");
    assert.equal(await focused(h), "lp");
  } finally { await h.close(); }
});

test("step one: the site name comes from the boot record", async () => {
  for (const [site, hint] of [["雲站", "跟 雲站 同一組帳號密碼"], [undefined, "跟  同一組帳號密碼"]]) {
    const boot = { ...DEFAULT_BOOT, site };
    if (site === undefined) delete boot.site;
    const h = await ready({ boot });
    try {
      assert.equal(await h.page.$eval("#lf .mu", (e) => e.textContent), hint);
      assert.equal(await h.page.$eval("#lf > .mu:last-child .lk", (e) => e.textContent), `到 ${site || ""} 購買`);
    } finally { await h.close(); }
  }
});

test("step one: empty email or password sends nothing", async () => {
  const h = await ready({});
  try {
    for (const [e, p] of [["", "pw"], ["  ", "pw"], ["amy@example.com", ""]]) {
      await h.page.fill("#le", e);
      await h.page.fill("#lp", p);
      await h.page.click("#lgo");
      assert.equal(await h.text("#lerr"), "請填寫 Email 和密碼");
    }
    assert.equal((await h.calls("login")).length, 0);
    assert.equal((await h.calls("captcha")).length, 1);
  } finally { await h.close(); }
});

test("step one: what is sent, and a refused sign-in keeps the form but the captcha", async () => {
  const h = await ready({ rules: { captcha: [ok({ key: "k1", image: "data:,one" }), ok({ key: "k2", image: "data:,two" })], login: null } });
  try {
    await h.page.fill("#le", "  amy@example.com ");
    await h.page.fill("#lp", " p w ");
    await h.page.fill("#lc", " ab12 ");
    await h.page.press("#lc", "Enter");
    const c = await h.waitCall("login");
    assert.deepEqual(c.arg, { email: "amy@example.com", pass: " p w ", key: "k1", captcha: "ab12" });
    assert.equal(await h.text("#lgo"), "登入中…");
    // A second submit while the first runs is ignored, Enter included.
    await h.page.press("#lp", "Enter");
    assert.equal((await h.calls("login")).length, 1);

    await h.answer("login", fail("驗證碼不正確"));
    await h.page.waitForFunction(() => document.getElementById("lci").getAttribute("src") === "data:,two");
    assert.equal(await h.text("#lerr"), "驗證碼不正確");
    assert.equal(await h.page.inputValue("#le"), "amy@example.com");
    assert.equal(await h.page.inputValue("#lp"), " p w ");
    assert.equal(await h.page.inputValue("#lc"), "");
    assert.equal(await h.text("#lgo"), "登入");

    await h.page.fill("#lc", "zz");
    await h.page.click("#lgo");
    assert.equal((await h.waitCall("login", 2)).arg.key, "k2", "the newest captcha's key goes with the next try");
  } finally { await h.close(); }
});

test("step one: an unloadable captcha says why, and a click on the image tries again", async () => {
  const h = await ready({ rules: { captcha: [fail("連不上服務"), ok({ key: "k9", image: "data:,nine" })] } });
  try {
    await h.page.waitForFunction(() => document.getElementById("lerr").textContent !== "");
    assert.equal(await h.text("#lerr"), "連不上服務");
    await h.page.click("#lci");
    await h.page.waitForFunction(() => document.getElementById("lci").getAttribute("src") === "data:,nine");
  } finally { await h.close(); }
});

test("sign-in without a second step: frame, toast, sidebar email, list", async () => {
  const h = await ready({ rules: { login: ok({ user: { email: "other@example.com" } }), desktops: ok({ rows: [desk(1)], sessions: [] }) } });
  try {
    await h.page.fill("#le", "amy@example.com");
    await h.page.fill("#lp", "pw");
    await h.page.click("#lgo");
    await h.page.locator(".dc").waitFor();
    assert.equal((await h.toast()).text, "登入成功");
    assert.equal(await h.text(".me .av"), "A");
    assert.equal(await h.page.$eval(".me > div:last-child > div", (e) => e.textContent), "amy@example.com");
  } finally { await h.close(); }
});

test("sign-in: a list that fails right after shows an error toast over the frame", async () => {
  const h = await ready({ rules: { login: ok({}), desktops: fail("清單讀取失敗") } });
  try {
    await h.page.fill("#le", "amy@example.com");
    await h.page.fill("#lp", "pw");
    await h.page.click("#lgo");
    await h.waitToast("清單讀取失敗");
    assert.equal((await h.toast()).cls, "on err");
    assert.equal(await h.count("#main .empty"), 1);
  } finally { await h.close(); }
});

test("two-step sign-in: code form, what is sent, success", async () => {
  const h = await ready({ rules: { login: [ok({ need2fa: true, pre: "P1" }), null], desktops: ok({ rows: [], sessions: [] }) } });
  try {
    await h.page.fill("#le", " amy@example.com");
    await h.page.fill("#lp", "pw");
    await h.page.fill("#lc", "c");
    await h.page.click("#lgo");
    await h.page.locator("#lo").waitFor();
    assert.equal(await h.text("#lf h2"), "兩步驟驗證");
    assert.equal(await focused(h), "lo");
    assert.equal((await h.toast()).cls, "");
    await h.page.fill("#lo", " 123456 ");
    await h.page.press("#lo", "Enter");
    const c = await h.waitCall("login", 2);
    assert.deepEqual(c.arg, { email: "amy@example.com", pass: "pw", pre: "P1", otp: "123456" });
    assert.equal(await h.text("#lgo"), "驗證中…");
    await h.answer("login", ok({}));
    await h.page.locator("#main").waitFor();
    assert.equal((await h.toast()).text, "登入成功");
    assert.equal(await h.page.$eval(".me > div:last-child > div", (e) => e.textContent), "amy@example.com");
    await h.waitCall("desktops");
  } finally { await h.close(); }
});

test("two-step sign-in: a wrong code stays; an expired one returns to step one after 1200 ms", async () => {
  const h = await ready({ clock: true, rules: { login: [ok({ need2fa: true, pre: "P1" }), fail("驗證碼錯誤"), fail("驗證已過期，請重新登入")] } });
  try {
    await h.page.fill("#le", "amy@example.com");
    await h.page.fill("#lp", "pw");
    await h.page.click("#lgo");
    await h.page.locator("#lo").waitFor();
    await h.page.fill("#lo", "111111");
    await h.page.click("#lgo");
    await h.page.waitForFunction(() => document.getElementById("lerr").textContent !== "");
    assert.equal(await h.text("#lerr"), "驗證碼錯誤");
    assert.equal(await h.page.inputValue("#lo"), "111111");
    await h.tick(5000);
    assert.equal(await h.count("#lo"), 1, "any other failure stays on the code form");

    await h.page.click("#lgo");
    await h.page.waitForFunction(() => document.getElementById("lerr").textContent.includes("過期"));
    await h.tick(1199);
    assert.equal(await h.count("#lo"), 1);
    await h.tick(1);
    assert.equal(await h.count("#lo"), 0);
    assert.equal(await h.text("#lerr"), "驗證已過期，請重新登入");
    assert.equal(await h.page.inputValue("#le"), "amy@example.com");
    assert.equal((await h.calls("captcha")).length, 2, "step one loads a new captcha");
  } finally { await h.close(); }
});

test("two-step sign-in: the back link shows step one prefilled, without a message", async () => {
  const h = await ready({ rules: { login: ok({ need2fa: true, pre: "P1" }) } });
  try {
    await h.page.fill("#le", "amy@example.com");
    await h.page.fill("#lp", "pw");
    await h.page.click("#lgo");
    await h.page.locator("#lback").waitFor();
    await h.page.click("#lback");
    assert.equal(await h.page.inputValue("#le"), "amy@example.com");
    assert.equal(await h.page.inputValue("#lp"), "");
    assert.equal(await h.text("#lerr"), "");
    await h.waitCall("captcha", 2);
  } finally { await h.close(); }
});

test("site links open the service's pages; a failure is an error toast", async () => {
  const h = await ready({ rules: { open: [ok(null), ok(null), fail("無法開啟瀏覽器")] } });
  try {
    await h.page.click("text=註冊");
    await h.page.click("text=忘記密碼");
    await h.page.click("text=到 Tolvane 購買");
    await h.waitCall("open", 3);
    assert.deepEqual((await h.calls("open")).map((c) => c.arg.url), ["/login", "/login", "/ydesktop.html"]);
    await h.waitToast("無法開啟瀏覽器");
    assert.equal((await h.toast()).cls, "on err");
  } finally { await h.close(); }
});

test("`logout` event: back to sign-in with the service's message (or none)", async () => {
  const h = await open({ boot: { ...DEFAULT_BOOT, logged: true, email: "amy@example.com" }, rules: { desktops: ok({ rows: [desk(1)] }) } });
  try {
    await h.page.locator(".dc").waitFor();
    await h.event("logout", { msg: "帳號已在別處登入" });
    assert.equal(await h.text("#lerr"), "帳號已在別處登入");
    assert.equal(await h.page.inputValue("#le"), "amy@example.com");
    await h.event("logout", {});
    assert.equal(await h.text("#lerr"), "");
    // Signed out now: a handed-over link only gets the hint.
    await h.event("link", { link: "tolvanevd://connect/1" });
    assert.equal((await h.toast()).text, "請先登入，再從網頁按一次「用客戶端打開」");
    assert.equal((await h.calls("connect")).length, 0);
  } finally { await h.close(); }
});

test("Simplified mode: heading, button and the service's message are converted", async () => {
  const h = await ready({ boot: { ...DEFAULT_BOOT, lang: "hans" }, rules: { login: fail("帳號或密碼錯誤") } });
  try {
    assert.equal(await h.text("#lf h2"), "登录Tolvane账号");
    assert.equal(await h.text("#lgo"), "登录");
    await h.page.fill("#le", "amy@example.com");
    await h.page.fill("#lp", "pw");
    await h.page.click("#lgo");
    await h.page.waitForFunction(() => document.getElementById("lerr").textContent !== "");
    assert.equal(await h.text("#lerr"), "账号或密码错误");
  } finally { await h.close(); }
});
