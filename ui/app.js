(function () {
  "use strict";

  // ---------------------------------------------------------------------------
  // State. Everything the page knows lives here; screens are redrawn from it.
  // ---------------------------------------------------------------------------
  var S = { boot: null, page: "desk", desks: [], sessions: Object.create(null), q: "", prefs: {}, ver: null };
  var LANG = "hant";
  var L = { key: "", pre: "", email: "", pass: "" };
  var LR = null;
  var OV = null;
  var CB = Object.create(null), SEQ = 0, EV = Object.create(null);
  var toastT = 0;
  // Buttons whose action is running right now; lets the power menu tell "disabled
  // because busy" from "disabled because this desktop cannot connect".
  var RUNNING = new WeakSet();

  function noop() {}

  // ---------------------------------------------------------------------------
  // Conversion to Simplified Chinese. Every text is written once in Traditional
  // Chinese and converted on its way to the screen.
  // ---------------------------------------------------------------------------
  /* t2s:begin */
  var T = window.__T2S && typeof window.__T2S === "object" ? window.__T2S : {};
  var CM = new Map(), PM = new Map(), PH, ML;
  // Phrase starts: first code unit -> longest phrase beginning with it. Lets the
  // converter skip the phrase lookups at the many positions where no phrase starts,
  // without changing which phrase wins where one does.
  var PS = new Map();
  (function prepare() {
    var c = T.c && typeof T.c === "object" ? T.c : {};
    var p = T.p && typeof T.p === "object" ? T.p : {};
    Object.keys(c).forEach(function (k) { CM.set(k, String(c[k])); });
    Object.keys(p).forEach(function (k) { if (k.length > 1) PM.set(k, String(p[k])); });
    // Our own words: "port" reads as 端口 on the mainland, and 帳 in accounts is 账.
    PM.set("連接埠", "端口");
    PM.set("通訊埠", "端口");
    CM.set("帳", "账");
    PH = Array.from(PM.keys()).sort(function (a, b) { return b.length - a.length; });
    ML = PH.length ? PH[0].length : 1;
    PH.forEach(function (k) {
      var f = k.charAt(0);
      if (!PS.has(f)) PS.set(f, k.length);
    });
  })();

  function t2s(s) {
    s = String(s);
    var n = s.length, out = "", i = 0, from = 0;
    while (i < n) {
      var code = s.charCodeAt(i);
      if (code < 0x2e80) { i++; continue; }
      if (from < i) out += s.slice(from, i);
      var hit = false, top = PS.get(s.charAt(i));
      if (top) {
        var len = Math.min(ML, top, n - i);
        for (; len >= 2; len--) {
          var r = PM.get(s.substr(i, len));
          if (r) { out += r; i += len; hit = true; break; }
        }
      }
      if (!hit) {
        var ch = s.charAt(i), v = CM.get(ch);
        out += v ? v : ch;
        i++;
      }
      from = i;
    }
    return from === 0 ? s : out + s.slice(from);
  }
  /* t2s:end */

  function tr(v) {
    var s = v == null ? "" : String(v);
    return LANG === "hans" ? t2s(s) : s;
  }

  // ---------------------------------------------------------------------------
  // Small utilities used by every screen.
  // ---------------------------------------------------------------------------
  function $(sel, root) { return (root || document).querySelector(sel); }
  function $$(sel, root) { return Array.prototype.slice.call((root || document).querySelectorAll(sel)); }

  var ESC = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };
  function esc(v) {
    return v == null ? "" : String(v).replace(/[&<>"']/g, function (c) { return ESC[c]; });
  }

  function view(html) { $("#app").innerHTML = tr(html); }

  function main(html) {
    var m = $("#main");
    if (m) m.innerHTML = tr(html);
    return m;
  }

  function toast(m, err) {
    var t = $("#toast");
    t.textContent = tr(m);
    t.className = err ? "on err" : "on";
    clearTimeout(toastT);
    toastT = setTimeout(function () { t.className = ""; }, err ? 5000 : 2600);
  }

  function pad(n) { return n < 10 ? "0" + n : String(n); }
  function date(sec) {
    if (!sec || !isFinite(Number(sec))) return "—";
    var d = new Date(Number(sec) * 1000);
    return d.getFullYear() + "-" + pad(d.getMonth() + 1) + "-" + pad(d.getDate());
  }

  function errOf(e) { return e instanceof Error ? e : new Error(String(e)); }

  function busy(btn, label, fn) {
    if (btn && btn.disabled) return Promise.resolve();
    var old = "";
    if (btn) {
      old = btn.innerHTML;
      btn.disabled = true;
      RUNNING.add(btn);
      btn.innerHTML = '<span class="spin"></span>' + (label ? esc(tr(label)) : "");
    }
    function end() {
      if (btn) {
        RUNNING.delete(btn);
        // A redraw may have replaced the button meanwhile; then the new one stands.
        if (btn.isConnected) { btn.disabled = false; btn.innerHTML = old; }
      }
    }
    return new Promise(function (res) { res(fn()); }).then(function (v) { end(); return v; }, function (e) {
      e = errOf(e);
      end();
      toast(e.message, true);
      throw e;
    });
  }

  function site() { return S.boot && S.boot.site != null ? String(S.boot.site) : ""; }
  function idt(v) { return v == null ? "" : String(v); }

  // ---------------------------------------------------------------------------
  // Call layer over the host bridge.
  // ---------------------------------------------------------------------------
  function host(cmd, arg) {
    var id = ++SEQ;
    return new Promise(function (resolve, reject) {
      CB[id] = [resolve, reject];
      var p;
      try {
        p = window.__host(id, cmd, arg || {});
      } catch (e) {
        p = Promise.reject(e);
      }
      Promise.resolve(p).catch(function (e) {
        if (!CB[id]) return;
        delete CB[id];
        reject(errOf(e));
      });
    });
  }

  window.__done = function (id, ok, data) {
    var cb = CB[id];
    if (!cb) return;
    delete CB[id];
    if (ok) cb[0](data);
    else cb[1](new Error(data == null ? "" : String(data)));
  };

  window.__ev = function (name, data) {
    var list = EV[name];
    if (!list) return;
    list.slice().forEach(function (fn) {
      // One failing handler must not keep the others from seeing the event.
      try { fn(data == null ? {} : data); } catch (e) { setTimeout(function () { throw e; }); }
    });
  };

  function on(name, fn) { (EV[name] = EV[name] || []).push(fn); }

  function openSite(url) {
    return host("open", { url: url }).catch(function (e) { toast(e.message, true); });
  }

  // ---------------------------------------------------------------------------
  // Sign-in screens.
  // ---------------------------------------------------------------------------
  function login(msg) {
    view('<div class="login"><div class="lhero"><img src="' + esc(window.__ICON || "") + '" alt="">' +
      "<h1>隨時隨地，打開你的辦公桌</h1>" +
      "<p>電腦、手機都能連上你在Tolvane的雲桌面，線路自動加密加速。</p>" +
      "<ul><li>不用記 IP 和連接埠，登入就看得到</li><li>專屬加密線路，自動選最快的入口</li>" +
      "<li>剪貼簿、印表機、多螢幕都能用</li></ul></div>" +
      '<div class="lform" id="lf"></div></div>');
    L = { key: "", pre: "", email: (S.boot && S.boot.email) ? String(S.boot.email) : "", pass: "" };
    step1(msg);
  }

  function onEnter(el, fn) {
    el.addEventListener("keydown", function (e) {
      // Enter that confirms an input-method composition is not a submit.
      if (e.key === "Enter" && !e.isComposing) { e.preventDefault(); fn(); }
    });
  }

  function loadCaptcha() {
    return host("captcha", {}).then(function (r) {
      r = r || {};
      L.key = r.key == null ? "" : String(r.key);
      var img = $("#lci");
      if (img) img.src = r.image == null ? "" : String(r.image);
    }, function (e) {
      var er = $("#lerr");
      if (er) er.textContent = tr(e.message);
    });
  }

  function step1(msg) {
    var lf = $("#lf");
    if (!lf) return;
    L.pre = "";
    L.pass = "";
    lf.innerHTML = tr("<h2>登入Tolvane帳號</h2>" +
      '<div class="mu" style="margin-top:-4px;margin-bottom:6px">跟 ' + esc(site()) + " 同一組帳號密碼</div>" +
      '<label class="fld"><span>Email</span><input id="le" type="email" autocomplete="username"></label>' +
      '<label class="fld"><span>密碼</span><input id="lp" type="password" autocomplete="current-password"></label>' +
      '<label class="fld"><span>圖形驗證碼</span><span class="cap"><input id="lc" maxlength="6" autocomplete="off">' +
      '<img id="lci" title="看不清楚？點一下換一張" alt=""></span></label>' +
      '<div class="err" id="lerr">' + esc(msg || "") + "</div>" +
      '<button class="btn bp" id="lgo" style="padding:11px">登入</button>' +
      '<div style="display:flex;justify-content:space-between"><span>還沒有帳號？<span class="lk" data-url="/login">註冊</span></span>' +
      '<span class="lk" data-url="/login">忘記密碼</span></div>' +
      '<div class="mu">還沒有雲桌面？<span class="lk" data-url="/ydesktop.html">到 ' + esc(site()) + " 購買</span></div>");
    // Set as a property, not through the converted markup: the address is sent back
    // to the service exactly as it was stored.
    var le = $("#le"), lp = $("#lp"), lc = $("#lc");
    le.value = L.email;
    $("#lci").addEventListener("click", loadCaptcha);
    $("#lgo").addEventListener("click", submit1);
    [le, lp, lc].forEach(function (el) { onEnter(el, submit1); });
    (L.email ? lp : le).focus();
    loadCaptcha();
  }

  function submit1() {
    busy($("#lgo"), "登入中…", function () {
      var er = $("#lerr");
      er.textContent = "";
      L.email = $("#le").value.trim();
      var pass = $("#lp").value;
      if (!L.email || !pass) {
        er.textContent = tr("請填寫 Email 和密碼");
        return;
      }
      return host("login", { email: L.email, pass: pass, key: L.key, captcha: $("#lc").value.trim() }).then(function (r) {
        r = r || {};
        if (r.need2fa) {
          L.pre = r.pre == null ? "" : r.pre;
          L.pass = pass;
          step2();
          return;
        }
        signedIn();
      }, function (e) {
        var el = $("#lerr");
        if (el) el.textContent = tr(e.message);
        var c = $("#lc");
        if (c) c.value = "";
        loadCaptcha();
      });
    }).catch(noop);
  }

  function step2() {
    var lf = $("#lf");
    if (!lf) return;
    lf.innerHTML = tr("<h2>兩步驟驗證</h2>" +
      '<div class="mu" style="margin-top:-4px;margin-bottom:6px">打開驗證器 App，輸入 6 位數驗證碼（或 10 位數的備用碼）。</div>' +
      '<label class="fld"><span>驗證碼</span><input id="lo" maxlength="12" autocomplete="one-time-code" inputmode="numeric"></label>' +
      '<div class="err" id="lerr"></div>' +
      '<button class="btn bp" id="lgo" style="padding:11px">確認</button>' +
      '<div><span class="lk mu" id="lback">返回</span></div>');
    var lo = $("#lo");
    $("#lgo").addEventListener("click", submit2);
    onEnter(lo, submit2);
    $("#lback").addEventListener("click", function () { step1(); });
    lo.focus();
  }

  function submit2() {
    busy($("#lgo"), "驗證中…", function () {
      return host("login", { email: L.email, pass: L.pass, pre: L.pre, otp: $("#lo").value.trim() }).then(signedIn, function (e) {
        var er = $("#lerr");
        if (er) er.textContent = tr(e.message);
        if (/過期|过期/.test(e.message)) {
          setTimeout(function () {
            // Only if the user is still looking at the code form.
            if ($("#lo")) step1(e.message);
          }, 1200);
        }
      });
    }).catch(noop);
  }

  function signedIn() {
    L.pass = "";
    S.boot.logged = true;
    S.boot.email = L.email;
    shell();
    toast("登入成功");
    loadDesks().catch(function (e) { toast(e.message, true); });
  }

  on("logout", function (d) {
    S.desks = [];
    if (!S.boot) S.boot = {};
    S.boot.logged = false;
    login(d.msg);
  });

  // ---------------------------------------------------------------------------
  // Main frame and desktop list.
  // ---------------------------------------------------------------------------
  var NAV = [["desk", "我的雲桌面"], ["line", "線路"], ["set", "設定"], ["help", "說明與客服"]];

  function deskShowing() { return S.page === "desk" && !!$("#main"); }

  function shell() {
    var em = S.boot && S.boot.email ? String(S.boot.email) : "";
    var first = em ? Array.from(em)[0].toUpperCase() : "U";
    view('<div class="shell"><nav class="side"><div class="brand"><img src="' + esc(window.__ICON || "") + '" alt="">Tolvane雲桌面</div>' +
      NAV.map(function (n) {
        return '<div class="nv' + (n[0] === S.page ? " on" : "") + '" data-p="' + n[0] + '">' + n[1] + "</div>";
      }).join("") +
      '<div class="me"><div class="av">' + esc(first) + '</div><div style="flex:1;min-width:0"><div>' + esc(em) + "</div>" +
      '<span class="lk" id="so" style="color:#7fd3d1">登出</span></div></div></nav>' +
      '<div class="main" id="main"></div></div>');
    $$(".nv").forEach(function (el) {
      el.addEventListener("click", function () { S.page = el.getAttribute("data-p"); shell(); });
    });
    var so = $("#so");
    so.addEventListener("click", function () {
      busy(so, "", function () {
        return host("logout", {}).then(function () {
          S.boot.logged = false;
          login();
          toast("已登出");
        });
      }).catch(noop);
    });
    var m = $("#main");
    m.addEventListener("click", mainClick);
    m.addEventListener("input", mainInput);
    m.addEventListener("compositionend", mainInput);
    m.addEventListener("change", mainChange);
    ({ desk: pageDesk, line: pageLine, set: pageSet, help: pageHelp }[S.page] || pageDesk)();
  }

  function loadDesks(btn) {
    function fetch() { return host("desktops", {}); }
    return (btn ? busy(btn, "更新中…", fetch) : fetch()).then(function (r) {
      r = r || {};
      S.desks = Array.isArray(r.rows) ? r.rows : [];
      S.sessions = Object.create(null);
      (Array.isArray(r.sessions) ? r.sessions : []).forEach(function (s) {
        if (s && s.id != null) S.sessions[idt(s.id)] = s;
      });
      if (deskShowing()) pageDesk();
      return r;
    });
  }

  function findDesk(id) {
    id = idt(id);
    for (var i = 0; i < S.desks.length; i++) if (S.desks[i] && idt(S.desks[i].id) === id) return S.desks[i];
    return null;
  }

  function verNewer(a, b) {
    function parts(v) {
      var p = String(v == null ? "" : v).split(".");
      var out = [];
      for (var i = 0; i < 3; i++) {
        var s = p[i] == null ? "" : p[i].trim();
        var n = s === "" ? 0 : Number(s);
        out.push(isFinite(n) ? n : 0);
      }
      return out;
    }
    var x = parts(a), y = parts(b);
    for (var i = 0; i < 3; i++) if (x[i] !== y[i]) return x[i] > y[i];
    return false;
  }

  // Search keys per desktop row: raw text, and what the user sees in Simplified mode.
  var SK = new WeakMap();
  function searchKey(d) {
    var k = SK.get(d);
    if (!k) {
      var raw = [d.name, d.remark, d.region].map(function (v) { return v == null ? "" : String(v); }).join(" ").toLowerCase();
      k = { raw: raw, hans: null };
      SK.set(d, k);
    }
    return k;
  }
  function matches(d, q) {
    if (!q) return true;
    var k = searchKey(d);
    if (k.raw.indexOf(q) >= 0) return true;
    if (LANG !== "hans") return false;
    // In Simplified mode the cards show converted names, so a query typed in
    // Simplified characters must find them too.
    if (k.hans == null) k.hans = t2s(k.raw);
    return k.hans.indexOf(t2s(q)) >= 0;
  }

  // `keep` (a search keystroke): cards whose markup is unchanged keep their elements
  // instead of being parsed and laid out again; everything else is drawn anew.
  function pageDesk(keep) {
    var m = $("#main");
    if (!m) return;
    var q = S.q.trim().toLowerCase();
    var rows = S.desks.filter(function (d) { return d && matches(d, q); });
    var h = "";
    if (S.ver && S.ver.version && verNewer(S.ver.version, S.boot && S.boot.ver)) {
      h += '<div class="banner"><b>有新版本 ' + esc(S.ver.version) + '</b><span class="mu">' + esc(S.ver.notes || "") + "</span>" +
        '<button class="btn bp sm x" id="upd">立即更新</button></div>';
    }
    h += '<div class="hd"><h1>我的雲桌面（' + S.desks.length + "）</h1>" +
      '<input class="in" id="q" placeholder="搜尋名稱或備註" value="' + esc(S.q) + '">' +
      '<button class="btn" id="rf">重新整理</button>' +
      '<button class="btn bp" id="buy" data-url="/ydesktop.html">＋ 購買雲桌面</button></div>';
    // Cards are converted one by one and remembered, so a redraw converts only what
    // changed. Each piece begins with a tag and no phrase holds a "<", so this
    // converts exactly as the whole markup would.
    var cards = rows.map(function (d) { return trCard(card(d)); });
    if (!rows.length) {
      h += '<div class="empty">' + (S.desks.length ? "沒有符合的雲桌面" : "這個帳號還沒有雲桌面") +
        '<div style="margin-top:12px"><button class="btn bp" data-url="/ydesktop.html">選購雲桌面</button></div></div>';
    }
    var note = '<div class="note">「⋯」選單：重新啟動、關機、重設登入密碼、在 ' + esc(site()) +
      " 控制台開啟。原本用 Windows 遠端桌面直接連線的方式照常可以用。</div>";

    var grid = keep && rows.length ? $(".grid", m) : null;
    if (!grid) {
      m.innerHTML = tr(h) + (rows.length ? '<div class="grid">' + cards.join("") + "</div>" : "") + tr(note);
      $$(".grid > .dc", m).forEach(function (el, i) { el.__src = cards[i]; });
      return;
    }
    // Keep the grid and the cards whose markup did not change; redraw the rest.
    var pool = new Map();
    Array.prototype.forEach.call(grid.children, function (el) {
      if (el.__src && !pool.has(el.__src)) pool.set(el.__src, el);
    });
    var nodes = cards.map(function (c) {
      var el = pool.get(c);
      if (el) pool.delete(c);
      return el || null;
    });
    var missing = cards.filter(function (c, i) { return !nodes[i]; });
    if (missing.length) {
      var tpl = document.createElement("template");
      tpl.innerHTML = missing.join("");
      var fresh = Array.prototype.slice.call(tpl.content.children), k = 0;
      nodes = nodes.map(function (el) {
        if (el) return el;
        el = fresh[k];
        el.__src = missing[k++];
        return el;
      });
    }
    Array.prototype.slice.call(m.childNodes).forEach(function (n) { if (n !== grid) n.remove(); });
    grid.insertAdjacentHTML("beforebegin", tr(h));
    grid.insertAdjacentHTML("afterend", tr(note));
    // Move as little as possible: cards that stay in place keep their layout.
    pool.forEach(function (el) { el.remove(); });
    for (var i = 0; i < nodes.length; i++) {
      if (grid.children[i] !== nodes[i]) grid.insertBefore(nodes[i], grid.children[i] || null);
    }
    while (grid.children.length > nodes.length) grid.lastElementChild.remove();
  }

  var CC = new Map();
  function trCard(html) {
    if (LANG !== "hans") return html;
    var v = CC.get(html);
    if (v === undefined) {
      v = t2s(html);
      if (CC.size >= 4000) CC.clear();
      CC.set(html, v);
    }
    return v;
  }

  function state(d) {
    var id = idt(d.id);
    var live = S.sessions[id];
    var active = d.status === "active";
    var off = active && d.power === "off";
    var usable = active && !off && !d.hold;
    var dl = d.days_left;
    var hasDl = dl != null && dl !== "" && isFinite(Number(dl));
    return { id: id, live: live, off: off, usable: usable, hasDl: hasDl, dl: Number(dl), expiring: hasDl && Number(dl) <= 7 };
  }

  function card(d) {
    var c = state(d), id = esc(c.id);
    var badge;
    if (c.live) badge = '<span class="st live">已連線</span>';
    else if (d.hold) badge = '<span class="st w">暫停</span>';
    else if (d.status !== "active") badge = '<span class="st off">' + esc(d.status_name || "不可用") + "</span>";
    else if (c.off) badge = '<span class="st off">已關機</span>';
    else badge = '<span class="st">運行中</span>';

    var meta = [d.os, d.region, d.remark].filter(function (v) { return v != null && v !== ""; }).map(esc).join(" · ");
    var sp = d.spec && typeof d.spec === "object" ? d.spec : {};
    var size = [];
    if (sp.cpu && Number(sp.cpu) !== 0) size.push(esc(sp.cpu) + " 核");
    if (sp.ram && Number(sp.ram) !== 0) size.push(esc(sp.ram) + " GB");
    if (sp.disk && Number(sp.disk) !== 0) size.push(esc(sp.disk) + " GB");
    var exp = date(d.expires);
    if (c.hasDl) exp += "（" + (c.dl >= 0 ? esc(c.dl) + " 天後" : "已到期") + "）";

    var ln;
    if (c.live) {
      var ms = c.live.ms;
      ln = '<div class="ln">線路：' + esc(c.live.line) +
        (typeof ms === "number" && ms >= 0 ? '<span class="ms">' + ms + " ms</span>" : "") + "</div>";
    } else if (!c.usable) {
      ln = '<div class="ln g">' + (c.off ? "關機中，開機後才能連線" : d.hold ? "這台雲桌面已暫停，請聯絡客服" : "目前不能連線") + "</div>";
    } else {
      ln = '<div class="ln">線路：' + (S.prefs.line ? esc(S.prefs.line) :
        Array.isArray(d.lines) && d.lines.length ? "自動選擇最快的入口" : "主線路") + "</div>";
    }

    var b = '<div class="row">';
    if (c.live) {
      b += '<button class="btn bp" data-act="conn" data-id="' + id + '">切換到這台</button>' +
        '<button class="btn sm" data-act="disc" data-id="' + id + '">中斷</button>';
    } else if (c.off) {
      b += '<button class="btn bp" data-act="pon" data-id="' + id + '">開機並連線</button>';
    } else {
      b += '<button class="btn bp" data-act="conn" data-id="' + id + '"' + (c.usable ? "" : " disabled") + ">連線</button>";
    }
    if (c.expiring) b += '<button class="btn sm" data-url="/console/#desk">續費</button>';
    b += '<button class="btn sm" data-act="more" data-id="' + id + '">⋯</button></div>';

    return '<div class="dc" data-id="' + id + '"><div class="top"><div class="os">WIN</div>' +
      '<div class="nm"><b>' + esc(d.name) + '</b><div class="m">' + meta + "</div></div>" + badge + "</div>" +
      '<div class="kv"><span>規格</span><span>' + (size.length ? size.join(" / ") : "—") + "</span>" +
      "<span>到期</span><span" + (c.expiring ? ' style="color:var(--warn)"' : "") + ">" + exp + "</span></div>" +
      ln + b + "</div>";
  }

  // One listener per rendered #main serves every page of the frame.
  function mainClick(e) {
    var t = e.target.closest("[data-act],[data-url],#rf,#upd,#mt,.lr,.sw");
    if (!t || !this.contains(t)) return;
    if (t.hasAttribute("data-url")) { openSite(t.getAttribute("data-url")); return; }
    var act = t.getAttribute("data-act");
    if (act === "conn") connect(t.getAttribute("data-id"));
    else if (act === "disc") disconnect(t);
    else if (act === "pon") powerOnThenConnect(t);
    else if (act === "more") { e.stopPropagation(); moreMenu(t); }
    else if (t.id === "rf") loadDesks(t).catch(noop);
    else if (t.id === "upd") update(t);
    else if (t.id === "mt") speedTest(t);
    else if (t.classList.contains("lr")) chooseLine(t);
    else if (t.classList.contains("sw")) flip(t);
  }

  function mainInput(e) {
    var f = e.target;
    if (f.id !== "q" || e.isComposing) return;
    // Redrawing in the middle of an input-method composition would throw the
    // half-typed syllable away, so the list follows once the composition ends.
    S.q = f.value;
    var pos = f.selectionStart;
    pageDesk(true);
    var n = $("#q");
    if (n) { n.focus(); n.setSelectionRange(pos, pos); }
  }

  function mainChange(e) {
    var f = e.target;
    if (f.id === "aud") { S.prefs.audio = f.value; savePrefs(); }
    else if (f.id === "lang") {
      S.prefs.lang = f.value;
      LANG = pickLang();
      savePrefs();
      shell();
    }
  }

  function update(b) {
    busy(b, "下載中…", function () {
      return host("update", {}).then(function () { toast("更新完成，正在重新開啟…"); });
    }).catch(noop);
  }

  function disconnect(b) {
    var id = b.getAttribute("data-id");
    busy(b, "中斷中…", function () {
      return host("disconnect", { id: id }).then(function () {
        delete S.sessions[id];
        if (deskShowing()) pageDesk();
        toast("已中斷連線");
      });
    }).catch(noop);
  }

  function closeMenus() { $$(".menu").forEach(function (m) { m.remove(); }); }

  function moreMenu(b) {
    closeMenus();
    var d = findDesk(b.getAttribute("data-id"));
    if (!d) return;
    var c = b.closest(".dc");
    var items = [["重新啟動", "reboot"], ["關機", "off"], ["開機", "on"], ["重設登入密碼"], ["在 " + site() + " 控制台開啟"]];
    var m = document.createElement("div");
    m.className = "menu";
    m.innerHTML = tr(items.map(function (it, i) { return '<div class="mi" data-i="' + i + '">' + esc(it[0]) + "</div>"; }).join(""));
    m.addEventListener("click", function (e) {
      var it = e.target.closest(".mi");
      if (!it) return;
      e.stopPropagation();
      closeMenus();
      var x = items[Number(it.getAttribute("data-i"))];
      if (!x[1]) openSite("/console/#desk");
      else powerAction(c, d, x[0], x[1]);
    });
    c.appendChild(m);
    // Listen only after this click is over, or it would close the menu it opened.
    setTimeout(function () { document.addEventListener("click", closeMenus, { once: true }); });
  }

  function powerAction(c, d, label, action) {
    var p = $(".row .btn", c), more = $('[data-act="more"]', c);
    // "連線" of a desktop that cannot connect is disabled for good; the power entries
    // still have to work for it, so their progress shows on the menu button instead.
    var b = p && p.disabled && !RUNNING.has(p) ? more : p;
    busy(b, label + "中…", function () {
      return host("power", { id: idt(d.id), action: action }).then(function (r) {
        var x = first(r);
        if (!x.ok) throw new Error(x.error ? String(x.error) : label + "失敗");
        toast(x.manual ? "已通知客服" + label + "，完成後會通知你" : "已送出" + label + "，約 1 分鐘內完成");
        setTimeout(function () { loadDesks().catch(noop); }, 20000);
      });
    }).catch(noop);
  }

  function first(r) {
    var x = r && Array.isArray(r.rows) ? r.rows[0] : null;
    return x && typeof x === "object" ? x : {};
  }

  function powerOnThenConnect(b) {
    var id = b.getAttribute("data-id");
    busy(b, "開機中…", function () {
      return host("power", { id: id, action: "on" }).then(function (r) {
        var x = first(r);
        if (!x.ok) throw new Error(x.error ? String(x.error) : "開機失敗");
        toast("已送出開機，開好後自動連線（約 1 分鐘）");
        return new Promise(function (res, rej) {
          var n = 0;
          (function poll() {
            if (n++ >= 18) { rej(new Error("開機比較久，請稍後再按「連線」")); return; }
            setTimeout(function () {
              // Signed out meanwhile: nothing left to connect to.
              if (!S.boot.logged) { res(); return; }
              loadDesks().catch(noop).then(function () {
                var d = findDesk(id);
                if (d && d.power !== "off") { connect(id); res(); } else poll();
              });
            }, 10000);
          })();
        });
      });
    }).catch(noop);
  }

  // ---------------------------------------------------------------------------
  // Connection overlay, live sessions and links.
  // ---------------------------------------------------------------------------
  var STEPS = ["確認帳號與雲桌面狀態", "建立加密線路", "登入 Windows", "開啟桌面"];

  function connect(id) {
    id = idt(id);
    var d = findDesk(id);
    if (!d) { toast("找不到這台雲桌面（可能不屬於目前登入的帳號）", true); return; }
    if (S.sessions[id]) { host("connect", { id: id }).catch(noop); return; }
    var name = d.name == null ? "" : String(d.name);
    overlay(id, name);
    var ov = OV;
    host("connect", { id: id, name: name }).then(function (r) {
      // The host already had a session we did not know of: its window is open, so
      // waiting here would help nobody. Close and fetch the list that shows it.
      if (r && r.already && OV === ov && !S.sessions[id]) {
        closeOv();
        loadDesks().catch(noop);
      }
    }, noop);
  }

  function overlay(id, name) {
    closeOv();
    var o = document.createElement("div");
    o.className = "ov";
    o.innerHTML = tr('<div class="cbox"><h2>正在連線「' + esc(name) + "」</h2>" +
      STEPS.map(function (s, i) {
        return '<div class="stp ' + (i ? "wait" : "go") + '" data-n="' + (i + 1) + '"><span class="d"></span>' +
          "<div><div>" + s + '</div><div class="sd"></div></div></div>';
      }).join("") +
      '<div class="mu" id="ovm">連不上時會自動換備用線路。</div>' +
      '<div class="row"><button class="btn" id="ovx">取消</button></div></div>');
    o.setAttribute("data-id", id);
    document.body.appendChild(o);
    OV = o;
    $("#ovx", o).addEventListener("click", function () {
      host("disconnect", { id: id }).catch(noop);
      if (OV === o) closeOv();
    });
  }

  function closeOv() {
    if (OV) OV.remove();
    OV = null;
  }

  function ovFor(id) { return OV && OV.getAttribute("data-id") === idt(id) ? OV : null; }

  on("step", function (e) {
    var o = ovFor(e.id);
    if (!o) return;
    var st = e.st;
    if (st !== "go" && st !== "ok" && st !== "err") return;
    var n = idt(e.n);
    var s = $$(".stp", o).filter(function (x) { return x.getAttribute("data-n") === n; })[0];
    if (!s) return;
    s.className = "stp " + st;
    $(".d", s).textContent = st === "ok" ? "✓" : st === "err" ? "!" : "";
    $(".sd", s).textContent = tr(e.text == null ? "" : e.text);
    if (st === "ok") {
      var next = s.nextElementSibling;
      if (next && next.classList.contains("stp") && next.classList.contains("wait")) next.className = "stp go";
    }
    if (st === "err") {
      $("#ovm", o).textContent = tr("連線沒有成功。可以再試一次，或把畫面截圖給客服。");
      var x = $("#ovx", o);
      x.textContent = tr("關閉");
      if (!$("#ovc", o)) {
        var c = document.createElement("button");
        c.className = "btn";
        c.id = "ovc";
        c.textContent = tr("聯絡客服");
        c.addEventListener("click", function () { openSite("/contact.html"); });
        x.after(c);
      }
    }
  });

  on("connected", function (e) {
    var id = idt(e.id);
    S.sessions[id] = { id: id, line: e.line, ms: e.ms };
    var o = ovFor(id);
    if (o) {
      $("#ovm", o).textContent = tr("已連線，雲桌面視窗已經打開。");
      setTimeout(closeOv, 1200);
    }
    if (deskShowing()) pageDesk();
  });

  on("ended", function (e) {
    delete S.sessions[idt(e.id)];
    if (deskShowing()) pageDesk();
    toast("「" + idt(e.name) + "」已中斷連線");
  });

  on("line", function (e) {
    var s = S.sessions[idt(e.id)];
    if (!s) return;
    s.line = e.line;
    if (deskShowing()) pageDesk();
    toast("主線路連不上，已自動換到「" + idt(e.line) + "」");
  });

  on("already", function () { toast("這台已經連線中，請切換到遠端桌面視窗"); });

  on("link", function (e) {
    if (!S.boot || !S.boot.logged) { toast("請先登入，再從網頁按一次「用客戶端打開」"); return; }
    openLink(e.link);
  });

  var LINK = /^tolvanevd:\/*connect\/(\d{1,12})/i;
  function openLink(link) {
    var m = LINK.exec(idt(link));
    if (!m) return;
    S.page = "desk";
    shell();
    connect(m[1]);
  }

  // ---------------------------------------------------------------------------
  // Lines, settings and help.
  // ---------------------------------------------------------------------------
  var LN = [];

  function lineNames() {
    var seen = new Set(), out = [];
    S.desks.forEach(function (d) {
      (d && Array.isArray(d.lines) ? d.lines : []).forEach(function (l) {
        var n = l && l.name != null ? String(l.name) : "";
        // An unnamed line could not be told apart from the automatic choice.
        if (n && !seen.has(n)) { seen.add(n); out.push(n); }
      });
    });
    return out;
  }

  function figure(name) {
    if (!LR) return "";
    var r = null;
    for (var i = 0; i < LR.length; i++) if (LR[i] && idt(LR[i].name) === name) { r = LR[i]; break; }
    if (!r) return "";
    var ms = Number(r.ms);
    if (!(ms >= 0)) return '<span class="ms x">連不上</span>';
    return '<span class="ms' + (ms > 80 ? " w" : "") + '">' + esc(r.ms) + " ms</span>";
  }

  function pageLine() {
    var cur = S.prefs.line ? String(S.prefs.line) : "";
    LN = lineNames();
    main('<div class="hd"><h1>線路</h1><button class="btn" id="mt">測速</button></div>' +
      '<div class="grp" style="max-width:640px"><h3>連線時使用的加速入口</h3><div class="lines">' +
      '<div class="lr' + (cur ? "" : " on") + '" data-i="-1"><span><b>自動選擇</b>（每次連線前測速，選最快的入口）</span></div>' +
      LN.map(function (n, i) {
        return '<div class="lr' + (cur === n ? " on" : "") + '" data-i="' + i + '"><span>' + esc(n) + "</span>" + figure(n) + "</div>";
      }).join("") +
      (LN.length ? "" : '<div class="mu">還沒有可以選的入口（需要有運行中的雲桌面）</div>') +
      '</div><div class="note">全部線路都經過Tolvane加密加速網絡。手動指定的入口連不上時，會自動改用其他入口。</div></div>');
  }

  function chooseLine(row) {
    var i = Number(row.getAttribute("data-i"));
    // The name as the service sent it, never the converted text on screen.
    S.prefs.line = i >= 0 ? LN[i] : "";
    savePrefs().then(function () {
      if (S.page === "line" && $("#main")) pageLine();
    });
  }

  function speedTest(b) {
    var d = S.desks.filter(function (x) { return x && x.status === "active" && x.power !== "off" && !x.hold; })[0];
    if (!d) { toast("需要一台運行中的雲桌面才能測速", true); return; }
    busy(b, "測速中…", function () {
      return host("measure", { id: idt(d.id) }).then(function (r) {
        LR = r && Array.isArray(r.rows) ? r.rows : [];
        if (S.page === "line" && $("#main")) pageLine();
        toast("測速完成");
      });
    }).catch(noop);
  }

  function savePrefs() {
    return host("settings", { set: S.prefs }).then(function (r) {
      if (r && typeof r === "object") S.prefs = r;
      toast("已儲存");
    }, function (e) { toast(e.message, true); });
  }

  function flip(sw) {
    var k = sw.getAttribute("data-k");
    S.prefs[k] = S.prefs[k] !== true;
    sw.classList.toggle("on", S.prefs[k]);
    savePrefs();
  }

  function pageSet() {
    var p = S.prefs;
    function sw(k, label, desc) {
      return '<div class="opt"><div>' + label + (desc ? "<small>" + desc + "</small>" : "") + "</div>" +
        '<span class="sw' + (p[k] === true ? " on" : "") + '" data-k="' + k + '"></span></div>';
    }
    function sel(id, val, opts) {
      if (!opts.some(function (o) { return o[0] === val; })) val = opts[0][0];
      return '<select class="sel" id="' + id + '">' + opts.map(function (o) {
        return '<option value="' + o[0] + '"' + (o[0] === val ? " selected" : "") + ">" + o[1] + "</option>";
      }).join("") + "</select>";
    }
    main('<div class="hd"><h1>設定</h1></div><div class="set">' +
      '<div class="grp"><h3>顯示</h3>' +
      sw("full", "全螢幕", "關掉就用視窗開啟") +
      sw("multimon", "使用全部螢幕", "多螢幕時每個螢幕都顯示雲桌面") +
      '<div class="opt"><div>介面語言</div>' + sel("lang", p.lang || "", [["", "跟系統"], ["hant", "繁體中文"], ["hans", "簡體中文"]]) + "</div>" +
      "</div>" +
      '<div class="grp"><h3>本機裝置</h3>' +
      sw("clipboard", "剪貼簿同步", "本機和雲桌面互相複製貼上") +
      sw("printers", "本機印表機") +
      sw("drives", "本機磁碟", "在雲桌面裡看得到本機的檔案（傳檔案用）") +
      '<div class="opt"><div>聲音</div>' + sel("aud", p.audio || "local", [["local", "在本機播放"], ["remote", "在雲桌面播放"], ["off", "不播放"]]) + "</div>" +
      sw("mic", "麥克風") +
      "</div></div>" +
      '<div class="note">設定在下一次連線時生效。版本 ' + esc(S.boot && S.boot.ver) + "</div>");
  }

  function pageHelp() {
    var qa = [
      ["還能用原來的遠端桌面連嗎？", "可以。Tolvane雲桌面和 Windows 遠端桌面（RDP）兩種方式都能用，按自己的習慣選。"],
      ["連線時跳出的視窗是什麼？", "Tolvane雲桌面會打開 Windows 內建的「遠端桌面連線」顯示你的雲桌面，帳號密碼會自動帶入，不用自己輸入。"],
      ["怎麼傳檔案？", "到「設定」打開「本機磁碟」，下次連線後在雲桌面的「本機」就看得到你電腦的磁碟。"],
      ["怎麼按 Ctrl+Alt+Del？", "在雲桌面裡按 <code>Ctrl+Alt+End</code>。"],
      ["連不上怎麼辦？", "先到「線路」按「測速」看各入口是否正常；如果這台雲桌面設定了「只允許特定 IP 連線」，要先把你目前的網路 IP 加進去。還是不行請截圖給客服。"],
      ["登入密碼忘了？", "在雲桌面卡片的「⋯」選「重設登入密碼」，到 " + esc(site()) + " 控制台重設。"],
    ];
    main('<div class="hd"><h1>說明與客服</h1><button class="btn bp" data-url="/contact.html">聯絡客服</button></div>' +
      '<div class="grp help" style="max-width:760px">' +
      qa.map(function (x) { return "<p><b>" + x[0] + "</b><br>" + x[1] + "</p>"; }).join("") + "</div>");
  }

  // ---------------------------------------------------------------------------
  // Start-up.
  // ---------------------------------------------------------------------------
  function pickLang() {
    if (S.prefs.lang) return String(S.prefs.lang);
    if (S.boot && S.boot.lang) return String(S.boot.lang);
    return "hant";
  }

  // Links to the service's website, anywhere on the sign-in screen.
  document.addEventListener("click", function (e) {
    var t = e.target.closest && e.target.closest("#lf [data-url]");
    if (t) openSite(t.getAttribute("data-url"));
  });

  // The browser's own menu (reload, inspect) makes no sense in a program window;
  // text fields keep theirs for copy and paste.
  document.addEventListener("contextmenu", function (e) {
    if (!(e.target.closest && e.target.closest("input, textarea"))) e.preventDefault();
  });

  function start() {
    var wasLogged = false;
    host("boot", {}).then(function (b) {
      S.boot = b && typeof b === "object" ? b : {};
      S.prefs = S.boot.prefs && typeof S.boot.prefs === "object" ? S.boot.prefs : {};
      LANG = pickLang();
      document.documentElement.lang = LANG === "hans" ? "zh-Hans" : "zh-Hant";
      document.title = tr("Tolvane雲桌面");
      if (!S.boot.logged) { login(); return; }
      wasLogged = true;
      shell();
      return loadDesks().then(function () { return host("pending", {}); }).then(function (r) {
        if (r && r.link) openLink(r.link);
      });
    }).catch(function (e) {
      // The service turned the stored sign-in down while we started: the host has
      // already put up the sign-in screen with its reason, which says more than a
      // start failure would.
      if (wasLogged && S.boot && S.boot.logged === false && $("#lf")) return;
      throw e;
    }).then(function () {
      host("version", {}).then(function (v) {
        S.ver = v;
        if (S.boot.logged) shell();
      }, noop);
    }, function (e) {
      $("#app").innerHTML = '<div style="padding:40px">' + esc(tr("啟動失敗：")) + esc(errOf(e).message) + "</div>";
    });
  }

  start();
})();
