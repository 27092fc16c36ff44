#!/usr/bin/env python3
"""Holds many connections to a Unix socket open at once, for tests of a server that runs out of descriptors.

Usage: connection_flood.py SOCKET_PATH COUNT
Prints "connected COUNT" once every connection is made and sends nothing on them. Then reads commands from
standard input, one per line:
  send TEXT   makes one more connection, sends a frame holding TEXT and prints the reply as "frame TEXT",
              or "eof" when the connection ends first
At the end of standard input it closes every connection and prints "closed".
"""
import socket
import struct
import sys


def connect(path):
    conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    conn.connect(path)
    return conn


def read_exactly(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def main():
    path, count = sys.argv[1], int(sys.argv[2])
    connections = [connect(path) for _ in range(count)]
    print("connected", count, flush=True)
    for line in sys.stdin:
        command, _, argument = line.rstrip("\n").partition(" ")
        if command == "send":
            conn = connect(path)
            connections.append(conn)
            body = argument.encode()
            conn.sendall(struct.pack("<I", len(body)) + body)
            header = read_exactly(conn, 4)
            reply = read_exactly(conn, struct.unpack("<I", header)[0]) if header else None
            print("eof" if reply is None else "frame " + reply.decode(), flush=True)
    for conn in connections:
        conn.close()
    print("closed", flush=True)


if __name__ == "__main__":
    main()
