#!/usr/bin/env python3
"""A stand-in for the analytics collection service on loopback, for the analytics tests.

Usage: collector.py RECORD ANSWER   prints "PORT <n>" once listening; appends one JSON line per request to
RECORD (method, path, the two headers, the parsed body) before answering. ANSWER is a status (200, 399,
400, 401, 500), "stall" (never answers), "slow" (200 after up to 0.3 s, so a quitting client sees the answer
at different points of its exit) or "redirect=BASE" (307 to BASE followed by the request's path). Exits
when its standard input closes.
"""
import json
import random
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

record_path = sys.argv[1]
answer = sys.argv[2]
lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get('Content-Length', '0'))
        raw = self.rfile.read(length).decode('utf-8')
        try:
            body = json.loads(raw)
        except ValueError:
            body = None
        entry = {'method': 'POST', 'path': self.path,
                 'authorization': self.headers.get('Authorization', ''),
                 'contentType': self.headers.get('Content-Type', ''),
                 'raw': raw, 'body': body}
        with lock:
            with open(record_path, 'a') as out:
                out.write(json.dumps(entry) + '\n')
        if answer == 'stall':
            time.sleep(3600)
            return
        if answer == 'slow':
            time.sleep(random.uniform(0, 0.3))
        payload = b'{}'
        try:
            if answer.startswith('redirect='):
                self.send_response(307)
                self.send_header('Location', answer[len('redirect='):] + self.path)
            else:
                self.send_response(200 if answer == 'slow' else int(answer))
            self.send_header('Content-Type', 'application/json')
            self.send_header('Content-Length', str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)
        except (BrokenPipeError, ConnectionResetError):
            # The client quit before the answer; that is what the quitting tests are about.
            pass


def main():
    server = ThreadingHTTPServer(('127.0.0.1', 0), Handler)
    server.daemon_threads = True
    print('PORT %d' % server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()


main()
