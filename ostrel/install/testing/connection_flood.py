#!/usr/bin/env python3
"""Holds many connections to a Unix socket open at once, for tests of a server that runs out of descriptors.

Usage: connection_flood.py SOCKET_PATH COUNT [header]
Prints "connected COUNT" once every connection is made and sends nothing on them (with "header", only the
header of a 100-byte frame). Then reads commands from standard input, one per line:
  send TEXT   makes one more connection, sends a frame holding TEXT and prints the reply as "frame TEXT",
              or "eof" when the connection ends first
  many N TEXT makes N connections at once, sends a frame holding TEXT on each, then reads every reply and
              prints one line per distinct reply, "COUNT frame TEXT" or "COUNT eof", sorted, then "done"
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


def frame(text):
    body = text.encode()
    return struct.pack("<I", len(body)) + body


def reply_of(conn):
    header = read_exactly(conn, 4)
    reply = read_exactly(conn, struct.unpack("<I", header)[0]) if header else None
    return "eof" if reply is None else "frame " + reply.decode()


def main():
    path, count = sys.argv[1], int(sys.argv[2])
    connections = [connect(path) for _ in range(count)]
    if len(sys.argv) > 3 and sys.argv[3] == "header":
        for conn in connections:
            conn.sendall(struct.pack("<I", 100))
    print("connected", count, flush=True)
    for line in sys.stdin:
        command, _, argument = line.rstrip("\n").partition(" ")
        if command == "send":
            conn = connect(path)
            connections.append(conn)
            conn.sendall(frame(argument))
            print(reply_of(conn), flush=True)
        elif command == "many":
            number, _, text = argument.partition(" ")
            batch = [connect(path) for _ in range(int(number))]
            for conn in batch:
                conn.sendall(frame(text))
            counts = {}
            for conn in batch:
                reply = reply_of(conn)
                counts[reply] = counts.get(reply, 0) + 1
                conn.close()
            for reply in sorted(counts):
                print(counts[reply], reply, flush=True)
            print("done", flush=True)
    for conn in connections:
        conn.close()
    print("closed", flush=True)


if __name__ == "__main__":
    main()
