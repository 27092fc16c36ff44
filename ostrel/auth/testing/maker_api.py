#!/usr/bin/env python3
# A scripted stand-in for the maker's API and the identity provider: it records every request and answers
# with the replies a test queued. Prints its port on the first line of output.
#   POST /_script    body: JSON list of {"status", "body", "type"}; replaces the queue, answered in order, the
#                    last one repeating. A step {"silent": true} never answers: it holds the connection until
#                    the client gives up. A step {"status": 200, "fromToken": true} answers a session for the
#                    user named by the bearer token (an ID token of the identity provider, read unchecked).
#   GET  /_requests  the requests seen so far, as a JSON list of {"method", "path", "headers", "body"}
#   POST /_reset     forgets the queue and the requests
import base64
import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

lock = threading.Lock()
queue = []
seen = []


def session_user(authorization):
    """The user an ID token names: its claims are the JWT's middle part, base64url without padding."""
    token = authorization[len("Bearer "):] if authorization.startswith("Bearer ") else ""
    parts = token.split(".")
    if len(parts) < 2:
        return {}
    claims = json.loads(base64.urlsafe_b64decode(parts[1] + "=" * (-len(parts[1]) % 4)))
    return {"id": claims.get("user_id", ""), "email": claims.get("email", "")}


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
        if self.path == "/_script":
            with lock:
                queue[:] = json.loads(body)
            return self.reply(200, "{}")
        if self.path == "/_requests":
            with lock:
                return self.reply(200, json.dumps(seen))
        if self.path == "/_reset":
            with lock:
                queue.clear()
                seen.clear()
            return self.reply(200, "{}")
        with lock:
            # The request line as sent: the handler folds a leading "//" of self.path into one.
            seen.append({"method": self.command, "path": self.requestline.split(" ")[1],
                         "headers": {k: v for k, v in self.headers.items()}, "body": body})
            step = (queue.pop(0) if len(queue) > 1 else queue[0]) if queue else {"status": 500, "body": "no script"}
        if step.get("silent"):
            # Reading until the client closes the connection holds it open without a byte of answer.
            try:
                while self.rfile.read(1):
                    pass
            except OSError:
                pass
            self.close_connection = True
            return
        body = step.get("body", "")
        if step.get("fromToken"):
            body = json.dumps({"user": session_user(self.headers.get("Authorization", "")), "claimsUpdated": False})
        self.reply(step.get("status", 200), body, step.get("type", "application/json"))

    do_GET = handle_any
    do_POST = handle_any


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
