#!/usr/bin/env python3
"""A channel peer that speaks raw frames, so tests can see the exact bytes on the wire.

Usage: raw_peer.py connect|listen SOCKET_PATH
Reads commands from standard input, one per line, and answers on standard output:
  send TEXT      one frame holding TEXT (UTF-8)
  header N       only a 4-byte header announcing N bytes
  bytes TEXT     TEXT without any framing
  repeat N TEXT  TEXT N times without framing, then prints "sent", or "broken" when the peer cut it off
  recv           prints "frame TEXT", "eof" (clean end) or "partial" (end inside a frame)
  close          closes the connection
"""
import os
import socket
import struct
import sys


def read_exactly(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return data, False
        data += chunk
    return data, True


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def main():
    mode, path = sys.argv[1], sys.argv[2]
    if mode == "listen":
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        if os.path.exists(path):
            os.unlink(path)
        server.bind(path)
        server.listen(1)
        say("listening")
        conn, _ = server.accept()
        server.close()
        os.unlink(path)
    else:
        conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        conn.connect(path)
    say("connected")
    for line in sys.stdin:
        command, _, argument = line.rstrip("\n").partition(" ")
        if command == "send":
            body = argument.encode()
            conn.sendall(struct.pack("<I", len(body)) + body)
        elif command == "header":
            conn.sendall(struct.pack("<I", int(argument)))
        elif command == "bytes":
            conn.sendall(argument.encode())
        elif command == "repeat":
            count, _, text = argument.partition(" ")
            data = text.encode()
            try:
                for _ in range(int(count)):
                    conn.sendall(data)
                say("sent")
            except OSError:
                say("broken")
        elif command == "recv":
            header, complete = read_exactly(conn, 4)
            if not complete:
                say("eof" if not header else "partial")
                continue
            body, complete = read_exactly(conn, struct.unpack("<I", header)[0])
            say("frame " + body.decode() if complete else "partial")
        elif command == "close":
            conn.close()
            say("closed")
            return


if __name__ == "__main__":
    main()
