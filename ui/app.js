(function () {
  "use strict";
  // The call layer over the host bridge: each call gets an id, and the host's
  // reply for that id settles it.
  var CB = {}, SEQ = 0, EV = {};

  function host(cmd, arg) {
    var id = ++SEQ;
    return new Promise(function (resolve, reject) {
      CB[id] = [resolve, reject];
      window.__host(id, cmd, arg || {}).catch(function (e) {
        delete CB[id];
        reject(e instanceof Error ? e : new Error(String(e)));
      });
    });
  }

  window.__done = function (id, ok, data) {
    var cb = CB[id];
    if (!cb) return;
    delete CB[id];
    if (ok) cb[0](data); else cb[1](new Error(data));
  };

  window.__ev = function (name, data) {
    (EV[name] || []).forEach(function (fn) { fn(data); });
  };

  function esc(v) {
    return v == null ? "" : String(v).replace(/[&<>"']/g, function (c) {
      return {"&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;"}[c];
    });
  }

  function start() {
    var app = document.getElementById("app");
    host("boot", {}).then(function (b) {
      app.innerHTML = '<div class="boot"><img src="' + esc(window.__ICON) + '" alt=""><h1>Tolvane雲桌面</h1>' +
        "<pre>" + esc(JSON.stringify(b, null, 2)) + "</pre></div>";
    }, function (e) {
      app.innerHTML = '<div style="padding:40px">' + esc("啟動失敗：" + e.message) + "</div>";
    });
  }

  start();
})();
