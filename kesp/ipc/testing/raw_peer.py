#!/usr/bin/env python3
"""A channel peer that speaks raw frames, so tests can see the exact bytes on the wire.

Usage: raw_peer.py connect|listen SOCKET_PATH
Reads commands from standard input, one per line, and answers on standard output:
  send TEXT      one frame holding TEXT (UTF-8)
  header N       only a 4-byte header announcing N bytes
  bytes TEXT     TEXT without any framing
  repeat N TEXT  TEXT N times without framing, then prints "sent", or "broken" when the peer cut it off
  recv           prints "frame TEXT", "eof" (the end, clean or reset) or "partial" (end inside a frame)
  close          closes the connection
Other processes on the same connection (each prints "child PID" first):
  fork-hold          a child keeps the connection open until this peer ends
  fork-send TEXT     a child sends one frame and prints the reply like recv; waits for it
  spawn-send TEXT    the same from a new process of this program that inherits the socket
  exec-send PROGRAM TEXT
                     a child waits until this process runs PROGRAM (which sleeps), then sends one frame and
                     prints the reply like recv
Usage: raw_peer.py inherited FD TEXT  (how spawn-send starts its process)
"""
import os
import socket
import struct
import subprocess
import sys
import time


def read_exactly(conn, n):
    data = b""
    while len(data) < n:
        try:
            chunk = conn.recv(n - len(data))
        except ConnectionResetError:
            # The server closed with bytes of ours unread: the connection ended all the same.
            chunk = b""
        if not chunk:
            return data, False
        data += chunk
    return data, True


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def receive_line(conn):
    header, complete = read_exactly(conn, 4)
    if not complete:
        return "eof" if not header else "partial"
    body, complete = read_exactly(conn, struct.unpack("<I", header)[0])
    return "frame " + body.decode() if complete else "partial"


def send_and_receive(conn, text):
    body = text.encode()
    try:
        conn.sendall(struct.pack("<I", len(body)) + body)
    except (BrokenPipeError, ConnectionResetError):
        # Closed before the request went out; what the server said before that, if anything, is read below.
        pass
    say(receive_line(conn))


def hold_while_parent_lives(parent):
    while os.getppid() == parent:
        time.sleep(0.05)


def main():
    if sys.argv[1] == "inherited":
        send_and_receive(socket.socket(fileno=int(sys.argv[2])), sys.argv[3])
        return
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
        elif command in ("fork-hold", "fork-send"):
            parent = os.getpid()
            child = os.fork()
            if child == 0:
                try:
                    if command == "fork-send":
                        send_and_receive(conn, argument)
                    else:
                        hold_while_parent_lives(parent)
                finally:
                    os._exit(0)
            say("child %d" % child)
            if command == "fork-send":
                os.waitpid(child, 0)
        elif command == "spawn-send":
            child = subprocess.Popen([sys.executable, __file__, "inherited", str(conn.fileno()), argument],
                                     pass_fds=[conn.fileno()])
            say("child %d" % child.pid)
            child.wait()
        elif command == "exec-send":
            program, _, text = argument.partition(" ")
            ready_read, ready_write = os.pipe()
            child = os.fork()
            if child == 0:
                os.close(ready_write)
                # The pipe's end closes when the parent runs the other program.
                os.read(ready_read, 1)
                send_and_receive(conn, text)
                os._exit(0)
            say("child %d" % child)
            os.execv(program, [program, "-c", "import time; time.sleep(60)"])
        elif command == "close":
            conn.close()
            say("closed")
            return


if __name__ == "__main__":
    main()
