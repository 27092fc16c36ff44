#!/usr/bin/env python3
# A scripted stand-in for the maker's API and the identity provider: it records every request and answers
# with the replies a test queued. Prints its port on the first line of output.
#   POST /_script    body: JSON list of {"status", "body", "type"}; replaces the queue, answered in order, the
#                    last one repeating. A step {"silent": true} never answers: it holds the connection until
#                    the client gives up. A step {"status": 200, "fromToken": true} answers a session for the
#                    user named by the bearer token (an ID token of the identity provider, read unchecked).
#                    With "?path=P" the list is the queue of requests to path P (query left out) alone.
#                    A step {"hold": true} answers only after a POST to /_release. A "fromToken" step may
#                    carry "handle" and "availableChannels" for the session, and "accountId", the account's own
#                    id in place of the token's user id; with "fromToken": "registered"
#                    it answers 404 until that user was registered by a step {"register": true}, which takes
#                    the handle from the request's JSON body.
#   GET  /_requests  the requests seen so far, as a JSON list of {"method", "path", "headers", "body"}
#   POST /_reset     forgets the queues, the requests and the registrations
#   POST /_release   lets every held request answer
#   POST /_desktop_auth  body: JSON object of the parameters that GET /desktop-auth?nonce=N&port=P adds to
#                    its redirect to http://127.0.0.1:P/callback?nonce=N; GET /desktop-auth/done answers 200
import base64
import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlencode, urlsplit

lock = threading.Lock()
queue = []
path_queues = {}
seen = []
registered = {}
released = threading.Event()
desktop_auth = {}


def session_user(authorization):
    """The user an ID token names: its claims are the JWT's middle part, base64url without padding."""
    token = authorization[len("Bearer "):] if authorization.startswith("Bearer ") else ""
    parts = token.split(".")
    if len(parts) < 2:
        return {}
    claims = json.loads(base64.urlsafe_b64decode(parts[1] + "=" * (-len(parts[1]) % 4)))
    return {"id": claims.get("user_id", ""), "email": claims.get("email", "")}


def session_reply(step, authorization):
    """The session answer of a "fromToken" step: status and body."""
    user = session_user(authorization)
    with lock:
        handle = registered.get(user.get("id"))
    if step["fromToken"] == "registered" and handle is None:
        return 404, json.dumps({"error": "no profile"})
    user["handle"] = handle if handle is not None else step.get("handle", "")
    user["id"] = step.get("accountId", user["id"])
    body = {"user": user, "claimsUpdated": False}
    if "availableChannels" in step:
        body["availableChannels"] = step["availableChannels"]
    return 200, json.dumps(body)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, content_type="application/json"):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        if self.path.split("?")[0] == "/_script":
            target = parse_qs(urlsplit(self.path).query).get("path")
            with lock:
                if target:
                    path_queues[target[0]] = json.loads(body)
                else:
                    queue[:] = json.loads(body)
            return self.reply(200, "{}")
        if self.path == "/_release":
            released.set()
            return self.reply(200, "{}")
        if self.path == "/_desktop_auth":
            with lock:
                desktop_auth.clear()
                desktop_auth.update(json.loads(body))
            return self.reply(200, "{}")
        if self.path.split("?")[0] == "/desktop-auth":
            query = parse_qs(urlsplit(self.path).query)
            with lock:
                params = {"nonce": query.get("nonce", [""])[0], **desktop_auth}
            port = query.get("port", ["0"])[0]
            self.send_response(302)
            self.send_header("Location", "http://127.0.0.1:" + port + "/callback?" + urlencode(params))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if self.path == "/desktop-auth/done":
            return self.reply(200, "signed in", "text/plain")
        if self.path == "/_requests":
            with lock:
                return self.reply(200, json.dumps(seen))
        if self.path == "/_reset":
            with lock:
                queue.clear()
                path_queues.clear()
                seen.clear()
                registered.clear()
            return self.reply(200, "{}")
        with lock:
            # The request line as sent: the handler folds a leading "//" of self.path into one.
            seen.append({"method": self.command, "path": self.requestline.split(" ")[1],
                         "headers": {k: v for k, v in self.headers.items()}, "body": body})
            steps = path_queues.get(self.path.split("?")[0], queue)
            step = (steps.pop(0) if len(steps) > 1 else steps[0]) if steps else {"status": 500, "body": "no script"}
        if step.get("hold"):
            released.wait()
        if step.get("silent"):
            # Reading until the client closes the connection holds it open without a byte of answer.
            try:
                while self.rfile.read(1):
                    pass
            except OSError:
                pass
            self.close_connection = True
            return
        request_body = body
        status = step.get("status", 200)
        body = step.get("body", "")
        if step.get("fromToken"):
            status, body = session_reply(step, self.headers.get("Authorization", ""))
        if step.get("register"):
            user = session_user(self.headers.get("Authorization", ""))
            with lock:
                registered[user.get("id")] = json.loads(request_body or "{}").get("handle", "")
        self.reply(status, body, step.get("type", "application/json"))

    do_GET = handle_any
    do_POST = handle_any


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
