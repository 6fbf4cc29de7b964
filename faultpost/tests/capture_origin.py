#!/usr/bin/env python3
"""An upload endpoint for the reporter's tests, on 127.0.0.1 at a port of its own choosing.

Usage: capture_origin.py <mode> <capture file>. Modes: "ok" (200), "500", "reset:<n>" (the first
n requests are reset after their head, later ones get 200), "reset" (every one is reset).
Prints "port <n>" once listening, then "head" / "reset" / "body <bytes>" per request; the last
complete request's head and body are written to <capture file>.head and <capture file>.
"""
import socket
import struct
import sys


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None, None
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    return head, body, length


def main():
    mode, capture = sys.argv[1], sys.argv[2]
    resets_left = -1 if mode == "reset" else int(mode.split(":")[1]) if mode.startswith("reset:") else 0
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print("port %d" % listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        with conn:
            got = read_request(conn)
            if got[0] is None:
                continue
            head, body, length = got
            print("head", flush=True)
            if resets_left != 0:
                resets_left -= 1 if resets_left > 0 else 0
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                print("reset", flush=True)
                continue
            while len(body) < length:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                body += chunk
            with open(capture + ".head", "wb") as f:
                f.write(head)
            with open(capture, "wb") as f:
                f.write(body)
            status = b"500 Internal Server Error" if mode == "500" else b"200 OK"
            reply = b"stored"
            conn.sendall(b"HTTP/1.1 " + status + b"\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
                         % len(reply) + reply)
            print("body %d" % len(body), flush=True)


if __name__ == "__main__":
    main()
