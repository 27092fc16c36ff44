#!/usr/bin/env python3
"""A loopback peer for the web view's tests: a second origin and a source of downloads.

Usage: page_server.py FOLDER   serves FOLDER's files, and /download/<name> as an attachment named <name>
                               (percent-decoded); prints "PORT <n>" once listening.
"""
import os
import sys
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        path = urllib.parse.urlsplit(self.path).path
        if path.startswith('/download/'):
            name = urllib.parse.unquote(path[len('/download/'):])
            body = ('contents of ' + name).encode()
            self.send_response(200)
            self.send_header('Content-Type', 'application/octet-stream')
            self.send_header('Content-Disposition', 'attachment; filename="%s"' % name.replace('"', ''))
            self.send_header('Content-Length', str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        file = os.path.join(sys.argv[1], os.path.normpath(path).lstrip('/'))
        if not os.path.isfile(file):
            self.send_error(404)
            return
        with open(file, 'rb') as f:
            body = f.read()
        self.send_response(200)
        self.send_header('Content-Type', 'text/html; charset=utf-8')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)


server = ThreadingHTTPServer(('127.0.0.1', 0), Handler)
print('PORT %d' % server.server_address[1], flush=True)
server.serve_forever()
