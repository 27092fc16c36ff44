#!/usr/bin/env python3
"""A misbehaving HTTP server for the client's tests, on loopback.

Usage: test_server.py FOLDER   serves FOLDER's files under /file/ and prints "PORT <n>" once listening.
       test_server.py --codec  reads hex-encoded lines and prints urllib.parse's view of each.
"""
import email.parser
import email.policy
import json
import os
import socket
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def codec():
    for line in sys.stdin:
        text = bytes.fromhex(line.strip()).decode('latin-1')
        quoted = urllib.parse.quote(text.encode('latin-1'), safe='-._~')
        unquoted = urllib.parse.unquote_plus(text, encoding='latin-1')
        pairs = urllib.parse.parse_qsl(text, keep_blank_values=True, encoding='latin-1')
        print(json.dumps({'quote': quoted, 'unquote': unquoted.encode('latin-1').hex(),
                          'query': {k.encode('latin-1').hex(): v.encode('latin-1').hex() for k, v in pairs}}))
        sys.stdout.flush()


class Handler(BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    folder = '.'
    # Connections accepted so far, for the tests of connection reuse; one handler serves one connection.
    accepted = 0
    strays_sent = 0
    dropped = 0
    accepted_lock = threading.Lock()

    def setup(self):
        super().setup()
        self.body = None
        self.drop_next = False
        with Handler.accepted_lock:
            Handler.accepted += 1

    def log_message(self, *args):
        pass

    def params(self):
        return dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(self.path).query, keep_blank_values=True))

    def body_in(self):
        if self.body is None:
            length = int(self.headers.get('Content-Length') or 0)
            self.body = self.rfile.read(length) if length else b''
        return self.body

    def send(self, status, body=b'', headers=None):
        # An unread request body would be taken for the next request on a kept connection.
        self.body_in()
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        if 'Content-Length' not in (headers or {}):
            self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        if self.command != 'HEAD':
            self.wfile.write(body)

    def do_HEAD(self):
        self.route()

    def do_GET(self):
        self.route()

    def do_POST(self):
        self.route()

    def do_PUT(self):
        self.route()

    def do_DELETE(self):
        self.route()

    def route(self):
        self.body = None
        path = urllib.parse.urlsplit(self.path).path
        p = self.params()
        if self.drop_next:
            # A server closing a kept connection just as the client reuses it: the request is read, not answered.
            self.body_in()
            with Handler.accepted_lock:
                Handler.dropped += 1
            return self.close_now()
        if path == '/connections':
            return self.send(200, b'%d' % Handler.accepted, {'Content-Type': 'text/plain'})
        if path == '/dropped':
            return self.send(200, b'%d' % Handler.dropped, {'Content-Type': 'text/plain'})
        if path == '/strays-sent':
            return self.send(200, b'%d' % Handler.strays_sent, {'Content-Type': 'text/plain'})
        if path in ('/no-content-with-body', '/longer-than-declared'):
            # Bytes past the answer's end (a 204 carries no body) stay on the connection after a whole answer.
            no_content = path == '/no-content-with-body'
            self.send_response(204 if no_content else 200)
            self.send_header('Content-Length', '4' if no_content else '2')
            self.end_headers()
            self.wfile.write(b'' if no_content else b'ok')
            self.wfile.flush()
            time.sleep(0.05)
            self.wfile.write(b'true')
            self.wfile.flush()
            with Handler.accepted_lock:
                Handler.strays_sent += 1
            return
        if path == '/head-with-body':
            # A body right behind the head even when asked with HEAD, as a careless server sends it.
            self.send_response(200)
            self.send_header('Content-Length', '2')
            self.end_headers()
            self.wfile.write(b'ok')
            self.wfile.flush()
            with Handler.accepted_lock:
                Handler.strays_sent += 1
            return
        if path == '/head-then-late-answer':
            # A head that declares no body, then, once the client may have lent the connection on, a whole
            # answer of its own that a reused connection would take for the next request's.
            self.send_response(200)
            self.send_header('Content-Length', '0')
            self.end_headers()
            self.wfile.flush()
            time.sleep(0.3)
            self.wfile.write(b'HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray')
            self.wfile.flush()
            return
        if path == '/drop-next':
            self.drop_next = True
            return self.send(200, b'the next request on this connection goes unanswered')
        if path.startswith('/status/'):
            code = int(path.split('/')[2])
            return self.send(code, b'status %d' % code, {'Content-Type': 'text/plain', 'X-Test': 'yes'})
        if path.startswith('/redirect/'):
            n = int(path.split('/')[2])
            if n == 0:
                return self.send(200, b'arrived', {'Content-Type': 'text/plain'})
            return self.send(302, b'moving', {'Location': '/redirect/%d' % (n - 1)})
        if path == '/redirect-to':
            return self.send(int(p.get('code', '302')), b'', {'Location': p['url']})
        if path == '/echo':
            body = self.body_in()
            out = {'method': self.command, 'target': self.path, 'headers': {k: v for k, v in self.headers.items()},
                   'body': body.decode('latin-1')}
            return self.send(200, json.dumps(out).encode(), {'Content-Type': 'application/json'})
        if path == '/multipart':
            body = self.body_in()
            head = b'Content-Type: ' + self.headers['Content-Type'].encode() + b'\r\n\r\n'
            message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(head + body)
            parts = []
            for part in message.iter_parts():
                parts.append({'name': part.get_param('name', header='content-disposition'),
                              'filename': part.get_param('filename', header='content-disposition'),
                              'type': part.get_content_type(),
                              'data': part.get_payload(decode=True).decode('latin-1')})
            return self.send(200, json.dumps(parts).encode(), {'Content-Type': 'application/json'})
        if path == '/slow':
            self.body_in()
            time.sleep(int(p.get('ms', '1000')) / 1000.0)
            return self.send(200, b'slow answer', {'Content-Type': 'text/plain'})
        if path == '/stall':
            self.send_response(200)
            self.send_header('Content-Length', '1000000')
            self.end_headers()
            self.wfile.write(b'x' * 100)
            self.wfile.flush()
            time.sleep(30)
            return
        if path == '/drip':
            # Slow first byte (delay), then one byte per interval.
            count = int(p.get('count', '3'))
            time.sleep(int(p.get('delay', '0')) / 1000.0)
            self.send_response(200)
            self.send_header('Content-Length', str(count))
            self.end_headers()
            self.wfile.flush()
            for _ in range(count):
                time.sleep(int(p.get('interval', '100')) / 1000.0)
                self.wfile.write(b'd')
                self.wfile.flush()
            return
        if path == '/redirect-loop':
            return self.send(302, b'', {'Location': '/redirect-loop'})
        if path == '/huge-head':
            self.send_response(200)
            for i in range(int(p.get('lines', '1000'))):
                self.send_header('X-Pad-%d' % i, 'p' * int(p.get('width', '1000')))
            self.send_header('Content-Length', '2')
            self.end_headers()
            self.wfile.write(b'ok')
            return
        if path == '/lying-length':
            self.send_response(200)
            self.send_header('Content-Length', '100')
            self.end_headers()
            self.wfile.write(b'y' * 10)
            self.wfile.flush()
            self.close_now()
            return
        if path == '/bytes':
            n = int(p.get('n', '0'))
            body = bytes((i * 7) % 256 for i in range(n))
            if p.get('length') == 'none':
                self.send_response(200)
                self.send_header('Connection', 'close')
                self.end_headers()
                self.wfile.write(body)
                self.wfile.flush()
                self.close_now()
                return
            return self.send(200, body)
        if path.startswith('/file/'):
            return self.serve_file(os.path.join(self.folder, path[len('/file/'):]), p)
        return self.send(404, b'no route')

    def close_now(self):
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def serve_file(self, name, p):
        """Ranges as a well-behaved server does, unless a parameter asks for one of the usual faults."""
        try:
            with open(name, 'rb') as f:
                data = f.read()
        except OSError:
            return self.send(404, b'missing')
        mode = p.get('mode', 'ok')
        headers = {'Content-Type': 'application/octet-stream'}
        if mode != 'noranges':
            headers['Accept-Ranges'] = 'bytes'
        rng = self.headers.get('Range')
        if self.command == 'HEAD':
            if mode == 'head405':
                return self.send(405, b'')
            if mode == 'slowhead':
                time.sleep(5)
            headers['Content-Length'] = str(len(data))
            return self.send(200, b'', headers)
        status, first, last = 200, 0, len(data) - 1
        if rng and mode not in ('noranges', 'ignore'):
            byte_range = rng.split('=', 1)[1]
            a, b = byte_range.split('-')
            first = int(a)
            last = int(b) if b else len(data) - 1
            if mode == '416' or first >= len(data):
                return self.send(416, b'', {'Content-Range': 'bytes */%d' % len(data)})
            status = 206
            if mode == 'wrong':
                first, last = max(0, first - 1), last
            if mode == 'short':
                last = max(first, last - 200)
            headers['Content-Range'] = 'bytes %d-%d/%d' % (first, last, len(data))
        body = data[first:last + 1]
        cut = int(p.get('cut', '-1'))
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        if cut >= 0:
            self.wfile.write(body[:cut])
            self.wfile.flush()
            self.close_now()
            return
        self.wfile.write(body)


def main():
    if sys.argv[1:] == ['--codec']:
        return codec()
    Handler.folder = sys.argv[1] if len(sys.argv) > 1 else '.'
    ThreadingHTTPServer.daemon_threads = True
    server = ThreadingHTTPServer(('127.0.0.1', 0), Handler)
    print('PORT %d' % server.server_address[1], flush=True)
    # The fixture closes our stdin when it is done; stop then even if it could not signal us.
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    server.serve_forever()


if __name__ == '__main__':
    main()
