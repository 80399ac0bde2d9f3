#!/usr/bin/env python3
"""Smoke check of the stand-in service over real HTTPS with certificate checks on.

    smoke.py DEVSERVICE_BINARY CACHE_DIR

Makes the certificates and the update key in CACHE_DIR (kept between runs), starts the
service on port 0 with --control, walks every endpoint and control path, and stops it.
Prints one line per check and exits non-zero when one fails.
"""
import base64
import hashlib
import http.client
import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BINARY, CACHE = sys.argv[1], sys.argv[2]
FIXTURE = os.path.join(HERE, "fixture.json")
failures = []


def check(name, condition, detail=""):
    print(("ok   " if condition else "FAIL ") + name + ("" if condition else "  -- " + str(detail)))
    if not condition:
        failures.append(name)


def start(*extra):
    # --stdin-exit: should this script die half-way, the service goes with it.
    proc = subprocess.Popen([BINARY, "--fixture", FIXTURE, "--cert-dir", CACHE, "--stdin-exit", *extra],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline().split()
    assert line[:1] == ["port"], line
    return proc, int(line[1])


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    return proc.wait(timeout=5)


subprocess.run([os.path.join(HERE, "make-certs.sh"), CACHE], check=True, stdout=subprocess.DEVNULL)
subprocess.run([os.path.join(HERE, "make-update-key.sh"), CACHE], check=True, stdout=subprocess.DEVNULL)
trust = ssl.create_default_context(cafile=os.path.join(CACHE, "ca.pem"))
proc, port = start("--control", "--power-delay-ms", "600")


class Reply:
    def __init__(self, status, headers, raw):
        self.status, self.headers, self.raw = status, headers, raw
        try:
            self.json = json.loads(raw)
        except ValueError:
            self.json = None


def call(method, path, body=None, token=None, timeout=10, headers=None):
    conn = http.client.HTTPSConnection("localhost", port, context=trust, timeout=timeout)
    h = {"Content-Type": "application/json", "User-Agent": "TolvaneVD/1.0.0", **(headers or {})}
    if token:
        h["Authorization"] = "Bearer " + token
    data = None if body is None else json.dumps(body).encode()
    conn.request(method, path, body=data, headers=h)
    r = conn.getresponse()
    out = Reply(r.status, dict(r.getheaders()), r.read())
    conn.close()
    return out


def control(method, path, body=None):
    return call(method, "/__control/" + path, body).json


def captcha_pair():
    c = call("POST", "/api/app/captcha", {}).json
    return c["key"], control("GET", "captcha?key=" + c["key"])["answer"]


def sign_in(email, password):
    key, answer = captcha_pair()
    return call("POST", "/api/app/login", {"email": email, "pass": password, "key": key, "captcha": answer,
                                           "device": "smoke-box", "ver": "1.0.0"})


# --- transport: the certificate is for localhost and 127.0.0.1, and only the test CA trusts it
check("https to localhost with the test CA", call("GET", "/login").status == 200)
conn = http.client.HTTPSConnection("127.0.0.1", port, context=trust, timeout=5)
conn.request("GET", "/login")
check("https to 127.0.0.1 matches the certificate", conn.getresponse().status == 200)
try:
    http.client.HTTPSConnection("localhost", port, context=ssl.create_default_context(), timeout=5).request("GET", "/")
    check("system trust alone refuses the test certificate", False, "connected")
except ssl.SSLCertVerificationError:
    check("system trust alone refuses the test certificate", True)

# --- captcha
c = call("POST", "/api/app/captcha", {})
svg = base64.b64decode(c.json["image"].split(",", 1)[1]).decode()
answer = control("GET", "captcha?key=" + c.json["key"])["answer"]
check("captcha picture is an SVG data URL showing its answer",
      c.json["image"].startswith("data:image/svg+xml;base64,") and svg.count("<text") == len(answer) == 4
      and all(">" + ch + "</text>" in svg for ch in answer), svg[:200])
check("control without key gives the last captcha", control("GET", "captcha")["key"] == c.json["key"])

# --- sign-in, one step
r = call("POST", "/api/app/login", {"email": "demo@tolvane.example", "pass": "bad", "key": c.json["key"],
                                    "captcha": answer})
check("wrong password: 401 with error", r.status == 401 and r.json["error"] == "帳號或密碼錯誤", r.raw)
r = call("POST", "/api/app/login", {"email": "demo@tolvane.example", "pass": "tolvane-demo", "key": c.json["key"],
                                    "captcha": answer})
check("a captcha is used up by any attempt", r.status == 400 and "驗證碼" in r.json["error"], r.raw)
key, _ = captcha_pair()
r = call("POST", "/api/app/login", {"email": "demo@tolvane.example", "pass": "tolvane-demo", "key": key,
                                    "captcha": "WRONG"})
check("wrong captcha: 400 with error", r.status == 400 and r.json["error"] == "驗證碼錯誤，請重新輸入", r.raw)
r = sign_in("disabled@tolvane.example", "tolvane-disabled")
check("disabled account: 403 with error", r.status == 403 and "停用" in r.json["error"], r.raw)
r = sign_in("demo@tolvane.example", "tolvane-demo")
token = r.json.get("token", "")
check("demo account signs in with token and user", r.status == 200 and len(token) == 64
      and r.json["user"]["email"] == "demo@tolvane.example", r.raw)
state = control("GET", "state")
demo_state = [a for a in state["accounts"] if a["email"] == "demo@tolvane.example"][0]
check("device and ver are recorded", demo_state["last_sign_in"] == {"device": "smoke-box", "ver": "1.0.0"},
      demo_state)
log = control("GET", "requests?path=/api/app/login")["requests"][-1]
check("request log keeps method, headers and body",
      log["method"] == "POST" and log["headers"]["user-agent"] == "TolvaneVD/1.0.0"
      and log["headers"]["content-type"] == "application/json" and log["json"]["device"] == "smoke-box", log)

# --- sign-in, two steps
r = sign_in("otp@tolvane.example", "tolvane-otp")
check("authenticator account answers need2fa and pre", r.json.get("need2fa") is True and r.json.get("pre")
      and "token" not in r.json, r.raw)
pre = r.json["pre"]
code = subprocess.run([BINARY, "totp", "JBSWY3DPEHPK3PXP"], capture_output=True, text=True).stdout.strip()
check("devservice totp matches the control's code",
      code == control("GET", "totp?email=otp@tolvane.example")["code"], code)
second = {"email": "otp@tolvane.example", "pass": "tolvane-otp", "pre": pre, "device": "smoke-box", "ver": "1.0.0"}
r = call("POST", "/api/app/login", {**second, "otp": "000000" if code != "000000" else "111111"})
check("wrong code: 400 with error", r.status == 400 and r.json["error"], r.raw)
r = call("POST", "/api/app/login", {**second, "otp": code})
check("current authenticator code signs in", r.status == 200 and r.json.get("token"), r.raw)
r = call("POST", "/api/app/login", {**second, "otp": code})
check("a used pre has expired", r.status == 400 and "過期" in r.json["error"], r.raw)
pre = sign_in("otp@tolvane.example", "tolvane-otp").json["pre"]
r = call("POST", "/api/app/login", {**second, "pre": pre, "otp": "1234567890"})
check("backup code signs in", r.status == 200 and r.json.get("token"), r.raw)
pre = sign_in("otp@tolvane.example", "tolvane-otp").json["pre"]
r = call("POST", "/api/app/login", {**second, "pre": pre, "otp": "1234567890"})
check("backup code works once", r.status == 400, r.raw)
for _ in range(4):
    call("POST", "/api/app/login", {**second, "pre": pre, "otp": "9999999999"})
r = call("POST", "/api/app/login", {**second, "pre": pre, "otp": "2345678901"})
check("five wrong codes end the pre", r.status == 400 and "過期" in r.json["error"], r.raw)
control("POST", "settings", {"pre_ttl_ms": 300})
pre = sign_in("otp@tolvane.example", "tolvane-otp").json["pre"]
time.sleep(0.5)
r = call("POST", "/api/app/login", {**second, "pre": pre, "otp": "2345678901"})
check("expired pre: error says 過期", r.status == 400 and "過期" in r.json["error"], r.raw)
control("POST", "settings", {"pre_ttl_ms": 300000})

# --- tokens
r = call("GET", "/api/app/desktops")
check("no token: 401 請先登入", r.status == 401 and r.json["error"] == "請先登入", r.raw)
r = call("GET", "/api/app/desktops", token="f" * 64)
check("unknown token: 401 with error", r.status == 401 and r.json["error"], r.raw)

# --- desktops
r = call("GET", "/api/app/desktops", token=token)
rows = r.json["rows"]
now = time.time()
by = {d["id"]: d for d in rows}
check("desktop list has the demo account's 14 desktops in order", [d["id"] for d in rows][:2] == [10001, 10002]
      and len(rows) == 14, [d["id"] for d in rows])
check("every state is there",
      any(d["power"] == "off" and d["status"] == "active" and not d["hold"] for d in rows)
      and any(d["hold"] and d["power"] == "on" for d in rows) and any(d["hold"] and d["power"] == "off" for d in rows)
      and any(d["status"] != "active" and d.get("status_name") for d in rows)
      and any(d["status"] != "active" and "status_name" not in d for d in rows)
      and any(d.get("days_left") == 7 for d in rows) and any(d.get("days_left") == 8 for d in rows)
      and any(isinstance(d.get("days_left"), int) and d["days_left"] < 0 for d in rows)
      and any("days_left" in d and d["days_left"] is None for d in rows)
      and any(0 in d["spec"].values() for d in rows) and any("<img" in d["name"] for d in rows)
      and any(len(d["lines"]) >= 3 for d in rows))
check("expiry counts from now", all(
    d["days_left"] is None or d["days_left"] == int((d["expires"] - now) // 86400) for d in rows if "expires" in d),
    [(d["id"], d.get("days_left"), d.get("expires")) for d in rows])
check("no internal members leak", not any(k in d for d in rows for k in ("manual_power", "expires_in_days")))

# --- power
r = call("POST", "/api/app/desktops/10001/power", {"action": "off"}, token=token)
check("power off accepted", r.json == {"rows": [{"ok": True}]}, r.raw)
check("power changes only after the delay",
      by[10001]["power"] == "on" and call("GET", "/api/app/desktops", token=token).json["rows"][0]["power"] == "on")
time.sleep(0.8)
check("power off after the delay", call("GET", "/api/app/desktops", token=token).json["rows"][0]["power"] == "off")
call("POST", "/api/app/desktops/10001/power", {"action": "reboot"}, token=token)
time.sleep(0.8)
p1 = call("GET", "/api/app/desktops", token=token).json["rows"][0]["power"]
time.sleep(0.6)
p2 = call("GET", "/api/app/desktops", token=token).json["rows"][0]["power"]
check("reboot goes off, then on", (p1, p2) == ("off", "on"), (p1, p2))
r = call("POST", "/api/app/desktops/10014/power", {"action": "off"}, token=token)
check("manual desktop answers manual", r.json == {"rows": [{"ok": True, "manual": True}]}, r.raw)
r = call("POST", "/api/app/desktops/10001/power", {"action": "explode"}, token=token)
check("unknown action: ok false with error", r.status == 200 and r.json["rows"][0]["ok"] is False
      and r.json["rows"][0]["error"], r.raw)
r = call("POST", "/api/app/desktops/10003/power", {"action": "on"}, token=token)
check("desktop on hold refuses", r.json["rows"][0]["ok"] is False, r.raw)
for path in ("/api/app/desktops/99999/power", "/api/app/desktops/20001/power", "/api/app/desktops/0/power"):
    r = call("POST", path, {"action": "on"}, token=token)
    check("unknown or foreign desktop: 404 " + path, r.status == 404 and r.json["error"], r.raw)

# --- version and download, signature checked with openssl
with tempfile.TemporaryDirectory() as tmp:
    def verifies(rel, sig):
        open(os.path.join(tmp, "rel"), "wb").write(rel.encode())
        open(os.path.join(tmp, "sig"), "wb").write(base64.b64decode(sig))
        pub = subprocess.run(["openssl", "pkey", "-in", os.path.join(CACHE, "update-key.pem"), "-pubout"],
                             capture_output=True).stdout
        open(os.path.join(tmp, "pub.pem"), "wb").write(pub)
        return subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", os.path.join(tmp, "pub.pem"),
                               "-rawin", "-in", os.path.join(tmp, "rel"), "-sigfile", os.path.join(tmp, "sig")],
                              capture_output=True).returncode == 0

    v = call("GET", "/api/app/version").json
    rel = json.loads(v["rel"])
    dl = call("GET", "/dl/TolvaneVD.exe")
    check("release record names the download", rel["product"] == "tolvane-vd" and rel["size"] == len(dl.raw)
          and rel["sha256"] == hashlib.sha256(dl.raw).hexdigest() and v["version"] == rel["version"], v)
    check("release record verifies under update-key.pub", verifies(v["rel"], v["sig"])
          and control("GET", "state")["update_key"] == open(os.path.join(CACHE, "update-key.pub")).read().strip())
    control("POST", "release", {"data_base64": base64.b64encode(b"new build" * 1000).decode(), "version": "1.2.0",
                                "notes": "新版"})
    v = call("GET", "/api/app/version").json
    dl = call("GET", "/dl/TolvaneVD.exe")
    check("control replaces the release", v["version"] == "1.2.0" and dl.raw == b"new build" * 1000
          and json.loads(v["rel"])["size"] == 9000 and verifies(v["rel"], v["sig"]), v)
    control("POST", "release", {"tamper": True})
    v = call("GET", "/api/app/version").json
    check("tampered record no longer verifies", not verifies(v["rel"], v["sig"]) and json.loads(v["rel"]), v)

# --- faults
control("POST", "faults", {"path": "/api/app/desktops", "status": 502, "body": "<html>bad gateway</html>",
                           "content_type": "text/html", "times": 1})
r = call("GET", "/api/app/desktops", token=token)
check("fault: 502 with an HTML body", r.status == 502 and r.raw == b"<html>bad gateway</html>"
      and r.headers["Content-Type"].startswith("text/html"), r.raw)
check("fault with times 1 is gone after one use", call("GET", "/api/app/desktops", token=token).status == 200)
control("POST", "faults", {"path": "/api/app/*", "method": "GET", "json": None})
r = call("GET", "/api/app/version")
check("fault: JSON null on a prefix", r.status == 200 and r.raw == b"null", r.raw)
check("fault's method filter leaves POST alone", call("POST", "/api/app/captcha", {}).status == 200)
check("faults clear", control("POST", "faults/clear")["cleared"] == 1)
control("POST", "faults", {"path": "/api/app/logout", "status": 401, "body": "", "times": 1})
r = call("POST", "/api/app/logout", {}, token=token)
check("fault: 401 with an empty body", r.status == 401 and r.raw == b"", r.raw)
control("POST", "faults", {"path": "/api/app/desktops", "oversize": True, "times": 1})
r = call("GET", "/api/app/desktops", token=token)
check("fault: body over 4 MiB, valid JSON when read whole", r.status == 200 and len(r.raw) > 4 * 1024 * 1024
      and r.json is not None)
control("POST", "faults", {"path": "/api/app/version", "delay_ms": 700, "times": 1})
t0 = time.monotonic()
r = call("GET", "/api/app/version")
check("fault: delay only, then the real reply", time.monotonic() - t0 >= 0.7 and r.json.get("rel"), r.raw)
control("POST", "faults", {"path": "/api/app/version", "status": 200, "body": '{"a":"' + "x" * 100 + '"}',
                           "body_delay_ms": 700, "times": 1})
conn = http.client.HTTPSConnection("localhost", port, context=trust, timeout=5)
conn.request("GET", "/api/app/version")
t0 = time.monotonic()
resp = conn.getresponse()
t_headers = time.monotonic() - t0
body = resp.read()
t_body = time.monotonic() - t0
check("fault: headers at once, the body's second half later",
      t_headers < 0.5 and t_body >= 0.7 and json.loads(body)["a"] == "x" * 100, (t_headers, t_body))
control("POST", "faults", {"path": "/api/app/captcha", "close": True, "times": 1})
try:
    call("POST", "/api/app/captcha", {})
    check("fault: connection closed without a reply", False, "got a reply")
except (http.client.RemoteDisconnected, ConnectionError, ssl.SSLError) as e:
    check("fault: connection closed without a reply", True, e)

# --- token expiry and logout
check("control expires the demo token", control("POST", "tokens/expire", {"email": "demo@tolvane.example"})["expired"] >= 1)
r = call("GET", "/api/app/desktops", token=token)
check("expired token: 401 登入已過期", r.status == 401 and r.json["error"] == "登入已過期，請重新登入", r.raw)
t2 = sign_in("demo@tolvane.example", "tolvane-demo").json["token"]
check("logout answers ok", call("POST", "/api/app/logout", {}, token=t2).json == {"ok": True})
check("logout revokes the token", call("GET", "/api/app/desktops", token=t2).status == 401)

# --- reset, website, stopping
control("POST", "desktops/10002", {"power": "on"})
control("POST", "reset")
t3 = sign_in("demo@tolvane.example", "tolvane-demo").json["token"]
check("reset restores the fixture", call("GET", "/api/app/desktops", token=t3).json["rows"][1]["power"] == "off"
      and call("GET", "/api/app/version").json["version"] == "1.0.0")
for path in ("/login", "/ydesktop.html", "/console/", "/contact.html"):
    r = call("GET", path)
    check("page " + path, r.status == 200 and r.headers["Content-Type"].startswith("text/html")
          and b'lang="zh-Hant"' in r.raw)
check("unknown API path: JSON 404", call("GET", "/api/app/nothing").json["error"])

# --- connection records and the relay entry points behind them
def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def dial(host, port, timeout=3):
    s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    try:
        s.connect((host, port))
    except BaseException:
        s.close()
        raise
    return s


def round_trip(host, port, data, timeout=20):
    """Sends everything while reading, then half-closes; the echo must come back whole
    and end, which it only does when the end of our stream is passed on."""
    s = dial(host, port, timeout)
    got = bytearray()

    def reader():
        try:
            while chunk := s.recv(1 << 16):
                got.extend(chunk)
        except OSError:
            pass

    t = threading.Thread(target=reader)
    t.start()
    s.sendall(data)
    s.shutdown(socket.SHUT_WR)
    t.join(timeout)
    s.close()
    return bytes(got)


def lines_state():
    return {line["name"]: line for line in control("GET", "lines")["lines"]}


def wait_for(predicate, seconds=3):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def proc_counts(pid):
    fds = len(os.listdir("/proc/%d/fd" % pid))
    threads = int([l for l in open("/proc/%d/status" % pid) if l.startswith("Threads:")][0].split()[1])
    return fds, threads


HAS_V6 = ipv6_loopback()
t4 = sign_in("demo@tolvane.example", "tolvane-demo").json["token"]
lines = lines_state()
taipei = [(e["host"], e["port"]) for e in lines["台北一線"]["entries"]]
hk = [(e["host"], e["port"]) for e in lines["香港線"]["entries"]]
tokyo = [(e["host"], e["port"]) for e in lines["東京線"]["entries"]]
check("entry points per line as the fixture says", len(taipei) == 2 and taipei[0][0] == taipei[1][0] == "127.0.0.1"
      and len(tokyo) == 1 and hk == ([("127.0.0.1", hk[0][1]), ("::1", hk[1][1])] if HAS_V6 else hk[:1])
      and len({p for _, p in taipei + hk + tokyo}) == len(taipei + hk + tokyo), lines)

r = call("POST", "/api/app/desktops/10001/connect", {}, token=t4)
targets = [(t["name"], t["host"], t["port"]) for t in r.json.get("targets", [])]
expected = [("台北一線",) + e for e in taipei] + [("香港線",) + e for e in hk] + [("東京線",) + e for e in tokyo]
check("connect: the record has user, pass, name and the lines' entry points in order",
      r.status == 200 and list(r.json) == ["user", "pass", "name", "targets"]
      and r.json["user"] == "Administrator" and r.json["pass"] == "Tolvane#Office-2024"
      and r.json["name"] == "辦公室主機" and targets == expected
      and all(isinstance(t["port"], int) for t in r.json["targets"]), r.raw)
r = call("POST", "/api/app/desktops/10001/connect", {"line": "東京線"}, token=t4)
check("connect: the preferred line comes first, the rest keep their order",
      [(t["name"], t["host"], t["port"]) for t in r.json["targets"]] == expected[-1:] + expected[:-1], r.raw)
logged = control("GET", "requests?path=/api/app/desktops/10001/connect")["requests"]
check("connect: the request log keeps the line asked for",
      [e.get("json") for e in logged[-2:]] == [{}, {"line": "東京線"}], logged[-2:])
for line in ("不存在的線", ""):
    r = call("POST", "/api/app/desktops/10001/connect", {"line": line}, token=t4)
    check("connect: line %r leaves the record's order" % line,
          [(t["name"], t["host"], t["port"]) for t in r.json["targets"]] == expected, r.raw)
r = call("POST", "/api/app/desktops/10002/connect", {}, token=t4)
check("connect: a non-ASCII Windows user name", r.json["user"] == "王小明"
      and [t["name"] for t in r.json["targets"]][:1] == ["香港線"], r.raw)
r = call("POST", "/api/app/desktops/10011/connect", {}, token=t4)
check("connect: desktop 10011 has no pass", "pass" not in r.json and r.json["user"] and r.json["targets"], r.raw)
r = call("POST", "/api/app/desktops/10012/connect", {}, token=t4)
check("connect: desktop 10012 has only unusable targets",
      r.json["pass"] and [t if isinstance(t, str) else (t["host"], t["port"]) for t in r.json["targets"]]
      == [("localhost", 3389), ("127.0.0.1", "3389"), ("127.0.0.1", 0), ("::1%lo", 3389), ("127.0.0.1", 65536), "高雄線"],
      r.raw)
check("connect: no token 401", call("POST", "/api/app/desktops/10001/connect", {}).status == 401)
for path in ("/api/app/desktops/99999/connect", "/api/app/desktops/20001/connect"):
    r = call("POST", path, {}, token=t4)
    check("connect: unknown or foreign desktop 404 " + path, r.status == 404 and r.json["error"], r.raw)

# Forwarding: every entry point reaches the echo desktop, both ways at once, and a
# half-close travels through.
payload = os.urandom(8 * 1024 * 1024 + 123)
for host, port_ in taipei + hk + tokyo:
    check("echo through %s:%d, 8 MiB both ways at once" % (host, port_), round_trip(host, port_, payload) == payload)
lines = lines_state()
check("counters: accepted and bytes each way", lines["東京線"]["accepted"] == 1
      and lines["東京線"]["bytes_up"] == lines["東京線"]["bytes_down"] == len(payload), lines["東京線"])
s = dial(*tokyo[0])
s.sendall(b"before the end")
s.shutdown(socket.SHUT_WR)
time.sleep(0.3)
check("half-close: the answer still comes after our end", s.recv(100) == b"before the end" and s.recv(100) == b"")
s.close()

# Many connections at once, then nothing left behind.
check("idle before the leak check", wait_for(lambda: all(l["live"] == 0 for l in lines_state().values())))
before = proc_counts(proc.pid)
chunk = os.urandom(1024 * 1024)
results = []
workers = [threading.Thread(target=lambda i=i: results.append(round_trip(*(taipei + tokyo)[i % 3], chunk)))
           for i in range(60)]
for w in workers:
    w.start()
for w in workers:
    w.join(60)
check("60 connections at once, 1 MiB each, byte-exact", len(results) == 60 and all(r == chunk for r in results))
# (At most as many: the baseline may still hold the server's end of a control call.)
check("no descriptor or thread left after they end",
      wait_for(lambda: proc_counts(proc.pid)[0] <= before[0] and proc_counts(proc.pid)[1] == before[1]),
      (before, proc_counts(proc.pid)))


def set_line(body, expect=200):
    r = call("POST", "/__control/lines", body)
    check("control lines %s answers %d" % (json.dumps(body, ensure_ascii=False), expect), r.status == expect, r.raw)
    return r.json


def refused(host, port_):
    try:
        dial(host, port_, 2).close()
        return False
    except ConnectionRefusedError:
        return True


# refuse: nobody listens, the port stays ours; back to ok on the same port.
set_line({"line": "東京線", "mode": "refuse"})
check("refuse: connect refused", refused(*tokyo[0]))
check("refuse: reported, port unchanged", lines_state()["東京線"]["entries"][0] == {
    **lines_state()["東京線"]["entries"][0], "mode": "refuse", "port": tokyo[0][1]})
set_line({"line": "東京線", "mode": "ok"})
check("refuse then ok: the same port forwards again", round_trip(*tokyo[0], b"again") == b"again")

# index: one entry point of a line alone.
set_line({"line": "台北一線", "index": 1, "mode": "refuse"})
check("index: only the second entry point refuses",
      round_trip(*taipei[0], b"x") == b"x" and refused(*taipei[1]) and lines_state()["台北一線"]["mode"] == "mixed")
set_line({"line": "台北一線", "mode": "ok"})

# drop: accepted, then closed at once without a byte.
accepted = lines_state()["東京線"]["accepted"]
set_line({"line": "東京線", "mode": "drop"})
s = dial(*tokyo[0])
try:
    s.sendall(b"hello")
    dropped = s.recv(100) == b""
except ConnectionResetError:
    dropped = True
s.close()
check("drop: connects, then ends with nothing", dropped and lines_state()["東京線"]["accepted"] == accepted + 1)

# delay: the answer waits.
set_line({"line": "東京線", "mode": "delay", "delay_ms": 700})
t0 = time.monotonic()
echoed = round_trip(*tokyo[0], b"slow")
check("delay: forwarding starts after delay_ms", echoed == b"slow" and time.monotonic() - t0 >= 0.7,
      (echoed, time.monotonic() - t0))
set_line({"line": "東京線", "mode": "delay"}, 400)

# blackhole: the handshake never completes, the caller times out; ok again afterwards.
set_line({"line": "*", "mode": "blackhole"})
outcomes = []
for host, port_ in (tokyo[0], hk[-1]):
    t0 = time.monotonic()
    try:
        dial(host, port_, 1.0).close()
        outcomes.append("connected")
    except (socket.timeout, TimeoutError):
        outcomes.append(round(time.monotonic() - t0, 1))
check("blackhole: connects hang until the caller's time limit (v4 and v6)", outcomes == [1.0, 1.0], outcomes)
accepted = lines_state()["東京線"]["accepted"]
set_line({"line": "*", "mode": "ok"})
check("blackhole then ok: forwards again, our own plug not counted",
      round_trip(*tokyo[0], b"back") == b"back" and lines_state()["東京線"]["accepted"] == accepted + 1,
      lines_state()["東京線"])

# cut: live connections of the line end now; other lines' stay.
s1, s2 = dial(*hk[0]), dial(*tokyo[0])
for s in (s1, s2):
    s.sendall(b"live")
    s.recv(10)
out = set_line({"line": "香港線", "action": "cut"})
check("cut: the line's connection ends at once", out["cut"] == 1 and s1.recv(10) == b"")
s2.sendall(b"still")
check("cut: another line's connection goes on", s2.recv(10) == b"still")
check("cut: nothing live on the line afterwards", wait_for(lambda: lines_state()["香港線"]["live"] == 0))
out = set_line({"line": "東京線", "mode": "refuse", "cut": True})
check("refuse and cut in one request: the line is gone", out["cut"] == 1 and s2.recv(10) == b"" and refused(*tokyo[0]))
s1.close()
s2.close()
s = dial(*taipei[0])
s.sendall(b"x")
s.recv(10)
set_line({"line": "台北一線", "mode": "delay", "delay_ms": 60000})
s3 = dial(*taipei[0])
out = set_line({"line": "台北一線", "cut": True})
check("cut also ends a connection still in its delay", out["cut"] == 2 and s3.recv(10) == b"" and s.recv(10) == b"")
s.close()
s3.close()

set_line({"line": "nowhere", "mode": "refuse"}, 404)
set_line({"line": "東京線", "index": 5, "mode": "refuse"}, 404)
set_line({"line": "東京線", "mode": "sideways"}, 400)
set_line({"line": "東京線"}, 400)
out = call("POST", "/__control/lines/reset", {}).json
check("lines/reset: every entry point ok, counters zero", all(
    l["mode"] == "ok" and l["accepted"] == l["bytes_up"] == l["live"] == 0 for l in out["lines"]), out)
check("lines/reset: ports unchanged", [(e["host"], e["port"]) for e in lines_state()["東京線"]["entries"]] == tokyo)

# Record edits: raw extra elements, members set or left out.
extra = [{"name": "dns", "host": "localhost", "port": 3389}, {"name": "text port", "host": "127.0.0.1", "port": "3389"},
         {"name": "v6 zone", "host": "fe80::1%eth0", "port": 3389}, {"host": "127.0.0.1", "port": 65535.0}, 7, None]
out = control("POST", "record", {"id": 10007, "extra_targets": extra, "omit": ["pass"], "set": {"user": "a\nb"}})
r = call("POST", "/api/app/desktops/10007/connect", {}, token=t4)
check("record edit: extra elements appended raw, pass left out, user set",
      r.json == out["record"] and "pass" not in r.json and r.json["user"] == "a\nb"
      and r.json["targets"][-len(extra):] == extra and len(r.json["targets"]) == len(extra) + 3, r.raw)
control("POST", "record", {"id": 10007, "set": {"targets": {"not": "a list"}, "name": 5}})
r = call("POST", "/api/app/desktops/10007/connect", {}, token=t4)
check("record edit: a later edit replaces the earlier one", r.json["targets"] == {"not": "a list"}
      and r.json["name"] == 5 and r.json["pass"] == "Soon#Expire77", r.raw)
control("POST", "record", {"id": 10001, "omit": ["targets", "user", "name"]})
check("record edit: omit targets", list(call("POST", "/api/app/desktops/10001/connect", {}, token=t4).json) == ["pass"])
check("record/clear by id", control("POST", "record/clear", {"id": 10001}) == {"cleared": 1}
      and "targets" in call("POST", "/api/app/desktops/10001/connect", {}, token=t4).json)
check("record edit of an unknown desktop: 404", call("POST", "/__control/record", {"id": 1}).status == 404)
control("POST", "reset")
t4 = sign_in("demo@tolvane.example", "tolvane-demo").json["token"]
check("reset clears record edits", call("POST", "/api/app/desktops/10007/connect", {}, token=t4).json["pass"]
      == "Soon#Expire77")
live = dial(*taipei[0])
live.sendall(b"x")
live.recv(10)

control("POST", "faults", {"path": "/api/app/version", "delay_ms": 60000})
def slow_call():
    try:
        call("GET", "/api/app/version", timeout=10)
    except (OSError, http.client.HTTPException):
        pass  # cut off by the stop, as it should be


slow = threading.Thread(target=slow_call)
slow.start()
time.sleep(0.3)
t0 = time.monotonic()
code = stop(proc)
check("SIGTERM stops it at once even with a delayed reply in flight", code == 0 and time.monotonic() - t0 < 3,
      (code, time.monotonic() - t0))
slow.join(timeout=5)
try:
    ended = live.recv(10) == b""
except OSError:
    ended = True
check("stopping ends live forwarded connections", ended)
live.close()

proc, port = start()
check("without --control the control paths are 404", call("GET", "/__control/state").status == 404)
proc.stdin.close()
check("--stdin-exit ends on end of input", proc.wait(timeout=5) == 0)
r = subprocess.run([BINARY, "--fixture", FIXTURE, "--cert-dir", CACHE, "--captcha-answer", "AB12"],
                   capture_output=True, text=True)
check("--captcha-answer refused without --control", r.returncode == 2 and "--control" in r.stderr, r.stderr)

# --backend: every entry point forwards to the desktop named instead of the echo.
desk = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
desk.bind(("127.0.0.1", 0))
desk.listen(8)


def desk_serve():
    conn, _ = desk.accept()
    data = b""
    while chunk := conn.recv(4096):
        data += chunk
    conn.sendall(b"desktop saw " + data)
    conn.close()


threading.Thread(target=desk_serve, daemon=True).start()
proc, port = start("--control", "--backend", "127.0.0.1:%d" % desk.getsockname()[1])
state = control("GET", "lines")
entry = state["lines"][0]["entries"][0]
check("--backend: entry points forward to it", state["echo"] is False
      and state["backend"] == {"host": "127.0.0.1", "port": desk.getsockname()[1]}
      and round_trip(entry["host"], entry["port"], b"hello") == b"desktop saw hello", state["backend"])
stop(proc)
desk.close()
for backend in ("192.0.2.10:3389", "localhost:3389", "127.0.0.1", "127.0.0.1:0", "[::1]:70000", "::1:3389"):
    r = subprocess.run([BINARY, "--fixture", FIXTURE, "--cert-dir", CACHE, "--backend", backend],
                       capture_output=True, text=True, timeout=10)
    check("--backend %s refused" % backend, r.returncode == 2 and "--backend" in r.stderr, r.stderr)

print("%d failed" % len(failures) if failures else "all passed")
sys.exit(1 if failures else 0)
