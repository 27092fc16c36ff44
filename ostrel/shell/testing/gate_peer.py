#!/usr/bin/env python3
"""A hub stand-in on a channel's socket, answering RPC requests as the tests script it.

Usage: gate_peer.py SOCKET_PATH MODE
MODE: answer (empty result), error (error reply "busy"), silent (never replies), quit (replies, then stops
serving and exits). Prints "listening" once bound, then "got COMMAND PAYLOAD" for every request.
"""
import json
import os
import socket
import struct
import sys
import threading

lock = threading.Lock()


def say(text):
    with lock:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()


def read_exactly(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def serve(conn, mode, server, path):
    while True:
        header = read_exactly(conn, 4)
        if header is None:
            return
        body = read_exactly(conn, struct.unpack("<I", header)[0])
        if body is None:
            return
        request = json.loads(body)
        say("got %s %s" % (request.get("command"), json.dumps(request.get("payload"))))
        if mode == "silent":
            continue
        answer = {"reply": request.get("id")}
        if mode == "error":
            answer["error"] = "busy"
        else:
            answer["result"] = {}
        data = json.dumps(answer).encode()
        conn.sendall(struct.pack("<I", len(data)) + data)
        if mode == "quit":
            os.unlink(path)
            server.close()
            conn.close()
            say("quit")
            os._exit(0)


def main():
    path, mode = sys.argv[1], sys.argv[2]
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    if os.path.exists(path):
        os.unlink(path)
    server.bind(path)
    server.listen(16)
    say("listening")
    threading.Thread(target=lambda: (sys.stdin.read(), os.unlink(path), os._exit(0)), daemon=True).start()
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn, mode, server, path), daemon=True).start()


if __name__ == "__main__":
    main()
