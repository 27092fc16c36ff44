#!/usr/bin/env python3
"""Holds many connections to a Unix socket open at once, for tests of a server that runs out of descriptors.

Usage: connection_flood.py SOCKET_PATH COUNT
Prints "connected COUNT" once every connection is made and sends nothing on them; when standard input ends
it closes them all and prints "closed".
"""
import socket
import sys


def main():
    path, count = sys.argv[1], int(sys.argv[2])
    connections = []
    for _ in range(count):
        conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        conn.connect(path)
        connections.append(conn)
    print("connected", count, flush=True)
    sys.stdin.read()
    for conn in connections:
        conn.close()
    print("closed", flush=True)


if __name__ == "__main__":
    main()
