#!/usr/bin/env python3
"""The maker's services for the demo, on loopback, with python's standard library alone.

Usage: server.py --content DIR --state DIR --log DIR [--port N] [--throttle BYTES_PER_SECOND]
                 [--emulator HOST:PORT] [--api-key KEY] [--write-key KEY] [--manual-update] [--exit-with-stdin]

Prints "PORT <n>" once listening on 127.0.0.1 (port 0: any free one). Routes:
  GET  /manifests/hub/<channel>.json           the channel's manifest
  GET  /artifacts/<path>                       the archives (HEAD and one byte range too), at most
                                               --throttle bytes a second per download when it is given
  GET  /installer/<channel>/linux/index.json   the installer index; a required manual update with
                                               --manual-update
  POST /api/auth/session                       the session of the user the bearer ID token names: 404 until
                                               the user registered, then the profile with the channels
  GET  /api/auth/check-handle?handle=H         one byte: 1 when the handle is free, 0 when taken (after
                                               --check-delay seconds, to try a page whose checks answer late)
  POST /api/auth/register                      takes a handle for the signed-in user
  POST /api/user/legal/consent                 records the registered user's consent choices, which the
                                               session then carries (acceptedPoliciesVersion,
                                               marketingEmailsOptIn, doNotCollectAnalytics)
  POST /api/crash-reports                      stores an uploaded crash report under the state folder
  GET  /desktop-auth?nonce=N&port=P            sets the nonce as a cookie and redirects to the page
                                               without it, so the address bar never shows it
  GET  /desktop-auth?port=P                    the sign-in page: a demo Google user, or an e-mail link that
                                               the identity-provider emulator makes; the form's POST
                                               redirects to the hub's callback on 127.0.0.1:P
  GET  /desktop-auth/done                      a page with the link back to the hub
  POST /collector/v1/track, /collector/v1/identify   the analytics collection service (demo write key)
The URLs in served JSON name this server, whatever artifacts base the content was made with. What the
server receives goes to <log>/*.jsonl, without tokens or keys; users and crash reports stay in <state>.
"""
import argparse
import base64
import email.parser
import email.policy
import hashlib
import html
import http.cookies
import json
import os
import re
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CHANNELS = ["stable", "beta"]
HANDLE = re.compile(r"^[a-z0-9][a-z0-9._-]{2,29}$")
CHANNEL = re.compile(r"^[A-Za-z0-9_-]+$")
NONCE = re.compile(r"^[A-Za-z0-9_-]{1,128}$")
REPORT_ID = re.compile(r"^[A-Za-z0-9._-]{1,128}$")
DEMO_GOOGLE_USER = {"sub": "demo-google-user", "email": "demo.user@ostrel.example", "name": "Demo User"}
EMULATOR_PROJECT = "demo-ostrel"
# The version of the terms and the privacy policy that accepting them now accepts.
POLICIES_VERSION = "2026-01"
# The consent answers the maker's API keeps, under the names the session answer gives them.
CONSENT_KEYS = {"marketing": "marketingEmailsOptIn", "analyticsOptOut": "doNotCollectAnalytics"}
CHUNK = 64 * 1024
MAX_BODY = 64 * 1024 * 1024


def base64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unsigned_google_token(user):
    """An ID token of Google's shape without a signature, which the identity-provider emulator accepts."""
    header = base64url(json.dumps({"alg": "none", "typ": "JWT"}).encode())
    claims = dict(user, email_verified=True, iss="https://accounts.google.com", aud="ostrel-demo",
                  iat=int(time.time()), exp=int(time.time()) + 3600)
    return header + "." + base64url(json.dumps(claims).encode()) + "."


def token_claims(authorization):
    """The claims of a bearer ID token, read without checking a signature: the emulator signs none."""
    if not authorization.startswith("Bearer "):
        return None
    parts = authorization[len("Bearer "):].split(".")
    if len(parts) < 2:
        return None
    try:
        claims = json.loads(base64.urlsafe_b64decode(parts[1] + "=" * (-len(parts[1]) % 4)))
    except ValueError:
        return None
    if not isinstance(claims, dict) or not (claims.get("user_id") or claims.get("sub")):
        return None
    if claims.get("exp") is not None and isinstance(claims["exp"], (int, float)) and claims["exp"] < time.time():
        return None
    return claims


class State:
    """Users and consents, kept in the state folder so that a second run finds them."""

    def __init__(self, folder, log_folder):
        self.folder = folder
        self.log_folder = log_folder
        self.lock = threading.Lock()
        os.makedirs(folder, exist_ok=True)
        os.makedirs(log_folder, exist_ok=True)
        self.users_file = os.path.join(folder, "users.json")
        try:
            with open(self.users_file) as data:
                self.users = json.load(data)
        except (OSError, ValueError):
            self.users = {}

    def save_users(self):
        temporary = self.users_file + ".tmp"
        with open(temporary, "w") as out:
            json.dump(self.users, out, indent=2)
        os.replace(temporary, self.users_file)

    def log(self, area, entry):
        entry = dict(entry, time=time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()))
        with self.lock:
            with open(os.path.join(self.log_folder, area + ".jsonl"), "a") as out:
                out.write(json.dumps(entry) + "\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "OstrelDemo/1"
    options = None
    state = None

    def log_message(self, *args):
        pass

    # Plumbing.

    def own_base(self):
        return "http://127.0.0.1:%d" % self.server.server_address[1]

    def body_in(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length > MAX_BODY:
            raise ValueError("body too large")
        return self.rfile.read(length) if length else b""

    def send(self, status, body=b"", content_type="application/json", headers=None):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def send_json(self, status, value):
        self.send(status, json.dumps(value))

    def redirect(self, location, headers=None):
        self.send(303, b"", "text/plain", dict(headers or {}, Location=location, Connection="close"))
        self.close_connection = True

    def cookie(self, name):
        jar = http.cookies.SimpleCookie()
        try:
            jar.load(self.headers.get("Cookie", ""))
        except http.cookies.CookieError:
            return ""
        return jar[name].value if name in jar else ""

    def query(self):
        return dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(self.path).query, keep_blank_values=True))

    def do_GET(self):
        self.route()

    def do_HEAD(self):
        self.route()

    def do_POST(self):
        self.route()

    def route(self):
        path = urllib.parse.urlsplit(self.path).path
        try:
            for prefix, handler in (("/manifests/hub/", self.manifest), ("/artifacts/", self.artifact),
                                    ("/installer/", self.installer_index), ("/api/", self.api),
                                    ("/desktop-auth", self.desktop_auth), ("/collector/", self.collector)):
                if path.startswith(prefix):
                    return handler(path)
            return self.send(404, "no such route", "text/plain")
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True
        except ValueError as error:
            return self.send_json(400, {"error": str(error)})

    # Content.

    def content_json(self, *parts):
        """A JSON file of the content with the artifacts base it was made with replaced by this server's."""
        path = os.path.join(self.options.content, *parts)
        try:
            with open(path, encoding="utf-8") as data:
                text = data.read()
        except OSError:
            return None
        return text.replace(self.options.artifacts_base, self.own_base() + "/artifacts")

    def manifest(self, path):
        name = path[len("/manifests/hub/"):]
        channel = name[:-len(".json")] if name.endswith(".json") else ""
        text = self.content_json("manifests", "hub", channel + ".json") if CHANNEL.match(channel) else None
        if text is None or self.command == "POST":
            return self.send(404, "no such channel", "text/plain")
        return self.send(200, text)

    def installer_index(self, path):
        parts = path[len("/installer/"):].split("/")
        if len(parts) != 3 or not CHANNEL.match(parts[0]) or parts[1:] != ["linux", "index.json"]:
            return self.send(404, "no such index", "text/plain")
        name = "manual-update.json" if self.options.manual_update else "index.json"
        text = self.content_json("installer", parts[0], "linux", name)
        if text is None:
            return self.send(404, "no such index", "text/plain")
        return self.send(200, text)

    def artifact(self, path):
        relative = urllib.parse.unquote(path[len("/artifacts/"):])
        root = os.path.realpath(os.path.join(self.options.content, "artifacts"))
        file_path = os.path.realpath(os.path.join(root, relative))
        if not file_path.startswith(root + os.sep) or not os.path.isfile(file_path) or self.command == "POST":
            return self.send(404, "no such archive", "text/plain")
        size = os.path.getsize(file_path)
        first, last, status = 0, size - 1, 200
        headers = {"Accept-Ranges": "bytes"}
        requested = self.headers.get("Range", "")
        match = re.match(r"^bytes=(\d*)-(\d*)$", requested)
        if requested and match and (match.group(1) or match.group(2)):
            if match.group(1):
                first = int(match.group(1))
                last = min(int(match.group(2)), size - 1) if match.group(2) else size - 1
            else:
                first = max(0, size - int(match.group(2)))
            if first >= size or first > last:
                return self.send(416, b"", "application/octet-stream", {"Content-Range": "bytes */%d" % size})
            status = 206
            headers["Content-Range"] = "bytes %d-%d/%d" % (first, last, size)
        length = last - first + 1 if size else 0
        self.send_response(status)
        self.send_header("Content-Type", "application/zip" if file_path.endswith(".zip") else
                         "application/octet-stream")
        self.send_header("Content-Length", str(length))
        for name, value in headers.items():
            self.send_header(name, value)
        self.end_headers()
        if self.command == "HEAD":
            return
        self.state.log("downloads", {"path": path, "status": status, "bytes": length})
        rate = self.options.throttle
        started = time.monotonic()
        sent = 0
        with open(file_path, "rb") as data:
            if rate <= 0:
                # Unthrottled, the kernel copies the file to the socket without passing through python.
                self.wfile.flush()
                self.connection.sendfile(data, offset=first, count=length)
                return
            data.seek(first)
            while sent < length:
                chunk = data.read(min(CHUNK, length - sent))
                if not chunk:
                    break
                self.wfile.write(chunk)
                sent += len(chunk)
                if rate > 0:
                    # Paced against the start, so the average holds whatever one write costs.
                    ahead = sent / rate - (time.monotonic() - started)
                    if ahead > 0:
                        time.sleep(ahead)

    # The maker's API.

    def api(self, path):
        body = self.body_in()
        claims = token_claims(self.headers.get("Authorization", ""))
        uid = (claims or {}).get("user_id") or (claims or {}).get("sub") or ""
        if path == "/api/crash-reports" and self.command == "POST":
            return self.crash_report(body)
        entry = {"method": self.command, "path": path, "user": uid}
        query = self.query()
        if query:
            entry["query"] = query
        try:
            entry["body"] = json.loads(body) if body else None
        except ValueError:
            entry["body"] = body.decode("utf-8", "replace")
        status, reply = self.api_answer(path, claims, uid, entry["body"])
        entry["status"] = status
        self.state.log("api", entry)
        if isinstance(reply, bytes):
            return self.send(status, reply, "application/octet-stream")
        return self.send_json(status, reply)

    def api_answer(self, path, claims, uid, body):
        if claims is None:
            return 401, {"error": "Sign in first."}
        users = self.state.users
        if path == "/api/auth/session" and self.command == "POST":
            with self.state.lock:
                user = users.get(uid)
            if user is None:
                return 404, {"error": "This account has no profile yet."}
            profile = {"id": uid, "email": claims.get("email", ""), "handle": user["handle"]}
            profile.update(user.get("consents", {}))
            return 200, {"user": profile, "availableChannels": CHANNELS, "claimsUpdated": False}
        if path == "/api/auth/check-handle" and self.command == "GET":
            handle = self.query().get("handle", "")
            if not HANDLE.match(handle):
                return 400, {"error": "A handle has 3 to 30 lower-case letters, digits, dots, dashes or "
                                      "underscores."}
            with self.state.lock:
                taken = any(other["handle"] == handle for key, other in users.items() if key != uid)
            time.sleep(self.options.check_delay)
            return 200, b"\x00" if taken else b"\x01"
        if path == "/api/auth/register" and self.command == "POST":
            handle = body.get("handle", "") if isinstance(body, dict) else ""
            if not isinstance(handle, str) or not HANDLE.match(handle):
                return 400, {"error": "A handle has 3 to 30 lower-case letters, digits, dots, dashes or "
                                      "underscores."}
            with self.state.lock:
                if any(other["handle"] == handle for key, other in users.items() if key != uid):
                    return 409, {"error": "That handle is taken."}
                users[uid] = dict(users.get(uid, {}), handle=handle, email=claims.get("email", ""))
                self.state.save_users()
            return 200, {"user": {"id": uid, "handle": handle}}
        if path == "/api/user/legal/consent" and self.command == "POST":
            if not isinstance(body, dict):
                return 400, {"error": "The consent choices are not a JSON object."}
            updates = body.get("updates")
            # Only the answers given are recorded; one that is not true or false is no answer.
            updates = {key: value for key, value in updates.items() if isinstance(value, bool)} \
                if isinstance(updates, dict) else {}
            with self.state.lock:
                user = users.get(uid)
                if user is None:
                    return 404, {"error": "This account has no profile yet."}
                consents = user.setdefault("consents", {})
                if "policies" in updates:
                    if updates["policies"]:
                        consents["acceptedPoliciesVersion"] = POLICIES_VERSION
                    else:
                        consents.pop("acceptedPoliciesVersion", None)
                for key, name in CONSENT_KEYS.items():
                    if key in updates:
                        consents[name] = updates[key]
                self.state.save_users()
            return 200, {}
        return 404, {"error": "No such call."}

    def crash_report(self, body):
        content_type = self.headers.get("Content-Type", "")
        head = b"Content-Type: " + content_type.encode() + b"\r\n\r\n"
        message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(head + body)
        fields = {}
        files = []
        if message.is_multipart():
            for part in message.iter_parts():
                name = part.get_param("name", header="content-disposition")
                data = part.get_payload(decode=True) or b""
                filename = part.get_param("filename", header="content-disposition")
                if filename is None:
                    fields[name] = data.decode("utf-8", "replace")
                else:
                    files.append((name, os.path.basename(filename), data))
        report_id = fields.get("id") or self.headers.get("Idempotency-Key", "")
        if not REPORT_ID.match(report_id) or not any(name == "report" for name, _, _ in files):
            self.state.log("crash-reports", {"status": 400, "id": report_id})
            return self.send_json(400, {"error": "A report needs an id and a report part."})
        folder = os.path.join(self.state.folder, "crash-reports", report_id)
        repeated = os.path.isdir(folder)
        os.makedirs(folder, exist_ok=True)
        stored = []
        for index, (name, filename, data) in enumerate(files):
            # Part names come from the client: only the index and a cleaned name reach the file system.
            safe = re.sub(r"[^A-Za-z0-9._-]", "_", filename or name or "part") or "part"
            target = os.path.join(folder, "%02d-%s" % (index, safe.lstrip(".")))
            with open(target, "wb") as out:
                out.write(data)
            stored.append({"part": name, "file": os.path.basename(target), "bytes": len(data),
                           "sha256": hashlib.sha256(data).hexdigest()})
        report = next(data for name, _, data in files if name == "report")
        try:
            report_json = json.loads(report)
        except ValueError:
            report_json = None
        self.state.log("crash-reports", {
            "status": 200, "id": report_id, "repeated": repeated,
            "release": self.headers.get("X-Ostrel-Uploaded-By-Release", ""),
            "appKey": bool(self.headers.get("X-Ostrel-App-Key")), "parts": stored, "report": report_json})
        return self.send_json(200, {"id": report_id})

    # The web front-end's sign-in pages.

    def desktop_auth(self, path):
        if path == "/desktop-auth/done":
            return self.send(200, DONE_PAGE, "text/html; charset=utf-8")
        if path != "/desktop-auth":
            return self.send(404, "no such page", "text/plain")
        if self.command == "POST":
            form = dict(urllib.parse.parse_qsl(self.body_in().decode("utf-8", "replace"), keep_blank_values=True))
            return self.sign_in(form)
        params = self.query()
        nonce, port = params.get("nonce", ""), params.get("port", "")
        if not callback_port(port):
            return self.send(400, "This page is opened by the hub.", "text/plain")
        if nonce:
            # The nonce moves from the address, which the browser shows and keeps, into a cookie that only
            # this page's form sends back.
            if not NONCE.match(nonce):
                return self.send(400, "This page is opened by the hub.", "text/plain")
            cookie = "%s=%s; Path=/desktop-auth; HttpOnly; SameSite=Strict; Max-Age=3600" % (
                nonce_cookie(port), nonce)
            return self.redirect("/desktop-auth?port=%d" % callback_port(port),
                                 {"Set-Cookie": cookie, "Cache-Control": "no-store"})
        page = SIGN_IN_PAGE.format(port=html.escape(port),
                                   google=html.escape(DEMO_GOOGLE_USER["email"]),
                                   emulator="" if self.options.emulator else EMULATOR_MISSING)
        return self.send(200, page, "text/html; charset=utf-8")

    def sign_in(self, form):
        port = callback_port(form.get("port", ""))
        if not port:
            return self.send(400, "This page is opened by the hub.", "text/plain")
        params = {"nonce": form.get("nonce") or self.cookie(nonce_cookie(str(port)))}
        if form.get("method") == "email-link":
            address = form.get("email", "").strip()
            if not address or "@" not in address:
                return self.send(400, "Type an e-mail address.", "text/plain")
            try:
                link = self.emulator_sign_in_link(address)
            except (OSError, ValueError, urllib.error.URLError) as error:
                self.state.log("sign-in", {"method": "email-link", "error": str(error)})
                return self.send(502, "The identity provider's emulator gave no sign-in link: %s" % error,
                                 "text/plain")
            params.update({"type": "email-link", "email": address, "linkHref": link})
        else:
            params.update({"type": "google", "credential": unsigned_google_token(DEMO_GOOGLE_USER)})
        self.state.log("sign-in", {"method": params["type"], "port": port})
        # Always loopback: the page cannot be made to send a credential anywhere else.
        return self.redirect("http://127.0.0.1:%d/callback?%s" % (port, urllib.parse.urlencode(params)))

    def emulator_sign_in_link(self, address):
        if not self.options.emulator:
            raise ValueError("no emulator runs")
        base = "http://" + self.options.emulator
        request = urllib.request.Request(
            base + "/identitytoolkit.googleapis.com/v1/accounts:sendOobCode?key=" +
            urllib.parse.quote(self.options.api_key),
            json.dumps({"requestType": "EMAIL_SIGNIN", "email": address,
                        "continueUrl": self.own_base() + "/desktop-auth/done"}).encode(),
            {"Content-Type": "application/json"})
        urllib.request.urlopen(request, timeout=30).read()
        with urllib.request.urlopen(base + "/emulator/v1/projects/%s/oobCodes" % EMULATOR_PROJECT,
                                    timeout=30) as reply:
            codes = json.load(reply).get("oobCodes", [])
        for code in reversed(codes):
            if code.get("email") == address and code.get("requestType") == "EMAIL_SIGNIN":
                return code["oobLink"]
        raise ValueError("no sign-in link for " + address)

    # The analytics collection service.

    def collector(self, path):
        body = self.body_in()
        expected = "Basic " + base64.b64encode((self.options.write_key + ":").encode()).decode()
        authorized = self.headers.get("Authorization", "") == expected
        kind = path[len("/collector/v1/"):] if path.startswith("/collector/v1/") else ""
        if self.command != "POST" or kind not in ("track", "identify"):
            return self.send(404, "no such route", "text/plain")
        try:
            message = json.loads(body)
        except ValueError:
            message = None
        status = 200 if authorized and isinstance(message, dict) else 401 if not authorized else 400
        self.state.log("collector", {"kind": kind, "status": status, "demoKey": authorized, "message": message})
        return self.send_json(status, {} if status == 200 else {"error": "refused"})


def callback_port(text):
    return int(text) if text.isdigit() and 0 < int(text) < 65536 else 0


# Each hub's flow has its own callback port, so two sign-ins in one browser keep their nonces apart.
def nonce_cookie(port):
    return "desktop-auth-nonce-%d" % callback_port(port)


SIGN_IN_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Sign in to Ostrel</title>
<style>body{{font-family:sans-serif;max-width:30em;margin:4em auto}}button{{font-size:1.1em;margin:.4em 0}}
form{{border:1px solid #ccc;border-radius:8px;padding:1em;margin:1em 0}}</style></head>
<body><h1>Sign in to Ostrel</h1>
<p>This is the demo's sign-in page. The hub waits for it on port {port}.</p>
<form method="post" action="/desktop-auth">
<input type="hidden" name="port" value="{port}">
<input type="hidden" name="method" value="google">
<button id="google" type="submit">Continue as the demo Google user ({google})</button></form>
<form method="post" action="/desktop-auth">
<input type="hidden" name="port" value="{port}">
<input type="hidden" name="method" value="email-link">
<label>E-mail <input id="email" type="email" name="email" value="someone@ostrel.example"></label>
<button id="email-link" type="submit">Sign in with an e-mail link</button>{emulator}</form>
</body></html>
"""
EMULATOR_MISSING = "<p>The identity-provider emulator is not running, so no link can be made.</p>"
DONE_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Signed in</title></head>
<body style="font-family:sans-serif;max-width:30em;margin:4em auto"><h1>You are signed in</h1>
<p><a id="back" href="ostrel://auth/done">Go back to Ostrel</a></p></body></html>
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--content", required=True)
    parser.add_argument("--state", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--throttle", type=int, default=0)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--api-key", default="demo-api-key")
    parser.add_argument("--write-key", default="")
    parser.add_argument("--manual-update", action="store_true")
    parser.add_argument("--check-delay", type=float, default=0.0)
    parser.add_argument("--exit-with-stdin", action="store_true")
    options = parser.parse_args()
    with open(os.path.join(options.content, "content.json")) as data:
        options.artifacts_base = json.load(data)["artifactsBase"]
    Handler.options = options
    Handler.state = State(options.state, options.log)
    ThreadingHTTPServer.daemon_threads = True
    ThreadingHTTPServer.allow_reuse_address = True
    server = ThreadingHTTPServer(("127.0.0.1", options.port), Handler)
    print("PORT %d" % server.server_address[1], flush=True)
    if options.exit_with_stdin:
        # A fixture closes our input when it is done; stop then even if it could not signal us.
        threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
