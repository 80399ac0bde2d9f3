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

proc, port = start()
check("without --control the control paths are 404", call("GET", "/__control/state").status == 404)
proc.stdin.close()
check("--stdin-exit ends on end of input", proc.wait(timeout=5) == 0)
r = subprocess.run([BINARY, "--fixture", FIXTURE, "--cert-dir", CACHE, "--captcha-answer", "AB12"],
                   capture_output=True, text=True)
check("--captcha-answer refused without --control", r.returncode == 2 and "--control" in r.stderr, r.stderr)

print("%d failed" % len(failures) if failures else "all passed")
sys.exit(1 if failures else 0)
