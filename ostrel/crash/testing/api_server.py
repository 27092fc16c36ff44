#!/usr/bin/env python3
"""A loopback stand-in for the maker's crash-report API, for the upload tests.

Usage: api_server.py   prints "PORT <n>" once listening on 127.0.0.1.
  POST /status/<code>/...   records the request and answers <code> (3xx with Location /elsewhere)
  POST /drop/...            records the request and closes the connection without an answer
  POST /api/crash-reports   records the request and answers as scripted (200 at first)
  POST /script?status=<code>&delay=<ms>[&record=0]   scripts that answer; status 0 closes the connection
                            instead; record=0 reads uploads without keeping them (benchmarks send many)
  POST /v1/...              the analytics collection service: records the request (its JSON as "body")
  GET  /requests            every recorded request as JSON: path, headers, fields and file parts
  GET  /stats               {"maxConcurrent": the most uploads in flight at once}
"""
import email.parser
import email.policy
import json
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

records = []
lock = threading.Lock()
script = {'status': 200, 'delay': 0, 'record': True}
in_flight = 0
max_concurrent = 0


class Handler(BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, *args):
        pass

    def send(self, status, body=b'', headers=None):
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == '/stats':
            with lock:
                body = json.dumps({'maxConcurrent': max_concurrent}).encode()
            return self.send(200, body, {'Content-Type': 'application/json'})
        if self.path == '/requests':
            with lock:
                body = json.dumps(records).encode()
            return self.send(200, body, {'Content-Type': 'application/json'})
        with lock:
            records.append({'path': self.path, 'headers': dict(self.headers.items()), 'parts': [], 'body': ''})
        self.send(404)

    def do_POST(self):
        global in_flight, max_concurrent
        if self.path.startswith('/script?'):
            query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(self.path).query))
            self.rfile.read(int(self.headers.get('Content-Length') or 0))
            with lock:
                script['status'] = int(query.get('status', '200'))
                script['delay'] = int(query.get('delay', '0'))
                script['record'] = query.get('record', '1') != '0'
            return self.send(204)
        if self.path == '/api/crash-reports':
            with lock:
                in_flight += 1
                max_concurrent = max(max_concurrent, in_flight)
            try:
                with lock:
                    status, delay, keep = script['status'], script['delay'], script['record']
                if keep:
                    self.record()
                else:
                    self.discard()
                time.sleep(delay / 1000.0)
            finally:
                with lock:
                    in_flight -= 1
            if status == 0:
                self.close_connection = True
                self.connection.shutdown(2)
                return
            headers = {'Location': '/elsewhere'} if 300 <= status < 400 else {}
            return self.send(status, b'', headers)
        self.record()
        if self.path.startswith('/v1/'):
            return self.send(200, b'{}', {'Content-Type': 'application/json'})
        segments = self.path.split('/')
        if len(segments) > 2 and segments[1] == 'drop':
            self.close_connection = True
            self.connection.shutdown(2)
            return
        if len(segments) > 2 and segments[1] == 'status':
            code = int(segments[2])
            headers = {'Location': '/elsewhere'} if 300 <= code < 400 else {}
            return self.send(code, b'', headers)
        self.send(404)

    def discard(self):
        remaining = int(self.headers.get('Content-Length') or 0)
        while remaining > 0:
            chunk = self.rfile.read(min(remaining, 1 << 20))
            if not chunk:
                break
            remaining -= len(chunk)

    def record(self):
        length = int(self.headers.get('Content-Length') or 0)
        body = self.rfile.read(length) if length else b''
        parts = []
        text = ''
        content_type = self.headers.get('Content-Type') or ''
        if content_type.startswith('multipart/'):
            head = b'Content-Type: ' + content_type.encode() + b'\r\n\r\n'
            message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(head + body)
            for part in message.iter_parts():
                parts.append({'name': part.get_param('name', header='content-disposition') or '',
                              'filename': part.get_param('filename', header='content-disposition') or '',
                              'type': part.get_content_type(),
                              'data': part.get_payload(decode=True).hex()})
        else:
            text = body.decode('utf-8', 'replace')
        with lock:
            records.append({'path': self.path, 'headers': dict(self.headers.items()), 'parts': parts,
                            'body': text})


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that ends mid-request (a crashing program) is part of the tests, not an error.
        pass


def main():
    server = Server(('127.0.0.1', 0), Handler)
    print('PORT %d' % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == '__main__':
    main()
