# SPDX-License-Identifier: Apache-2.0
"""Scripted HTTP/1.1 server for the client tests (plain or TLS, loopback only).

For a request path P it serves, in order of preference:
  ROOT/P.script  JSON {"pieces": [...], "delay_ms": n, "close": bool}: each piece
                 (latin-1 text) is sent with its own write, so over TLS every
                 piece is its own record and reaches the client as its own read;
  ROOT/P         the file, with status 200 and Content-Length;
  otherwise      a 404.
Every request (head and body) is appended to LOG behind a line "#conn N".
The port is written to PORT_FILE once listening. Runs until killed.
"""
import argparse
import json
import os
import socket
import ssl
import threading
import time

ap = argparse.ArgumentParser()
ap.add_argument("--port-file", required=True)
ap.add_argument("--root", required=True)
ap.add_argument("--log", required=True)
ap.add_argument("--cert")
ap.add_argument("--key")
args = ap.parse_args()

ctx = None
if args.cert:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)

log_lock = threading.Lock()
conn_counter = [0]


def recv_until(sock, buf, marker):
    while marker not in buf:
        data = sock.recv(4096)
        if not data:
            return None
        buf += data
    return buf


def read_request(sock, buf):
    buf = recv_until(sock, buf, b"\r\n\r\n")
    if buf is None:
        return None, None
    head, rest = buf.split(b"\r\n\r\n", 1)
    headers = {}
    for line in head.split(b"\r\n")[1:]:
        if b":" in line:
            k, v = line.split(b":", 1)
            headers[k.strip().lower()] = v.strip()
    body = b""
    if headers.get(b"transfer-encoding", b"").lower() == b"chunked":
        while True:
            rest = recv_until(sock, rest, b"\r\n")
            if rest is None:
                return None, None
            line, rest = rest.split(b"\r\n", 1)
            size = int(line.split(b";")[0], 16)
            while len(rest) < size + 2:
                data = sock.recv(4096)
                if not data:
                    return None, None
                rest += data
            body += rest[:size]
            rest = rest[size + 2:]
            if size == 0:
                break
    else:
        n = int(headers.get(b"content-length", b"0"))
        while len(rest) < n:
            data = sock.recv(4096)
            if not data:
                return None, None
            rest += data
        body, rest = rest[:n], rest[n:]
    return head + b"\r\n\r\n" + body, rest


def serve(sock, conn_id):
    buf = b""
    while True:
        req, buf = read_request(sock, buf)
        if req is None:
            return
        with log_lock:
            with open(args.log, "ab") as f:
                f.write(b"#conn %d\n" % conn_id + req + b"\n")
        path = req.split(b" ")[1].decode("latin-1").split("?")[0]
        local = os.path.join(args.root, path.lstrip("/"))
        if os.path.isfile(local + ".script"):
            with open(local + ".script") as f:
                script = json.load(f)
            delay = script.get("delay_ms", 0) / 1000.0
            for piece in script["pieces"]:
                sock.sendall(piece.encode("latin-1"))
                if delay:
                    time.sleep(delay)
            if script.get("close"):
                return
        elif os.path.isfile(local):
            with open(local, "rb") as f:
                data = f.read()
            sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(data) + data)
        else:
            sock.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found")


def handle(raw, conn_id):
    sock = raw
    try:
        if ctx is not None:
            sock = ctx.wrap_socket(raw, server_side=True)
        serve(sock, conn_id)
    except (OSError, ValueError, ssl.SSLError):
        pass
    finally:
        try:
            sock.close()
        except OSError:
            pass


lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
lsock.bind(("127.0.0.1", 0))
lsock.listen(16)
tmp = args.port_file + ".tmp"
with open(tmp, "w") as f:
    f.write(str(lsock.getsockname()[1]))
os.rename(tmp, args.port_file)
while True:
    raw, _ = lsock.accept()
    raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    conn_counter[0] += 1
    threading.Thread(target=handle, args=(raw, conn_counter[0]), daemon=True).start()
