#!/usr/bin/python3
"""HTTP/2 server of the upload benchmark (TLS on loopback, python3-h2).

Speaks the device's upload stream protocol (POST /stream/open|send|close/<path>,
answering the ids the client needs; no signature checks, no CRC: this measures
transfer) and takes any other POST as a plain upload that curl sends, so both
clients meet the same server. --window sets the stream and connection receive
windows it advertises; received data is acknowledged as it is read.

Prints "PORT <n>" once listening. Runs until killed.
"""
import argparse
import socket
import ssl
import sys
import threading

import h2.config
import h2.connection
import h2.events
import h2.settings


class Connection:
    def __init__(self, sock, window, counter):
        self.sock = sock
        self.window = window
        self.counter = counter
        cfg = h2.config.H2Configuration(client_side=False, header_encoding="utf-8")
        self.h2 = h2.connection.H2Connection(config=cfg)
        self.streams = {}  # stream id -> [headers dict, body length]

    def run(self):
        self.h2.initiate_connection()
        if self.window != 65535:
            self.h2.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: self.window})
            self.h2.increment_flow_control_window(self.window - 65535)
        self.sock.sendall(self.h2.data_to_send())
        while True:
            data = self.sock.recv(1 << 20)
            if not data:
                return
            for ev in self.h2.receive_data(data):
                self.on_event(ev)
            out = self.h2.data_to_send()
            if out:
                self.sock.sendall(out)

    def on_event(self, ev):
        if isinstance(ev, h2.events.RequestReceived):
            self.streams[ev.stream_id] = [dict(ev.headers), 0]
        elif isinstance(ev, h2.events.DataReceived):
            st = self.streams.get(ev.stream_id)
            if st is not None:
                st[1] += len(ev.data)
            self.h2.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
        elif isinstance(ev, h2.events.StreamEnded):
            st = self.streams.pop(ev.stream_id, None)
            if st is not None:
                self.respond(ev.stream_id, st[0], st[1])
        elif isinstance(ev, h2.events.StreamReset):
            self.streams.pop(ev.stream_id, None)

    def respond(self, sid, hdrs, body_len):
        path = hdrs.get(":path", "")
        out = []
        if path.startswith("/stream/open/"):
            n = self.counter()
            out = [("x-data-stream-id", "ds-%d" % n), ("x-file-upload-id", "up-%d" % n)]
        elif path.startswith("/stream/send/"):
            out = [("x-next-append-position", str(body_len))]
        elif path.startswith("/stream/close/"):
            out = [("x-file-store-id", "store-%s" % hdrs.get("x-data-stream-id", "0"))]
        else:
            out = [("content-length", "0"), ("x-body-length", str(body_len))]
        self.h2.send_headers(sid, [(":status", "200")] + out, end_stream=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--window", type=int, default=65535)
    args = p.parse_args()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    ctx.set_alpn_protocols(["h2"])
    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(16)
    print("PORT %d" % lsock.getsockname()[1], flush=True)
    lock = threading.Lock()
    count = [0]

    def counter():
        with lock:
            count[0] += 1
            return count[0]

    def serve(raw):
        try:
            raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            sock = ctx.wrap_socket(raw, server_side=True)
            Connection(sock, args.window, counter).run()
        except Exception as e:  # a client that goes away ends its connection only
            print("connection ended: %r" % e, file=sys.stderr)
        finally:
            raw.close()

    while True:
        raw, _ = lsock.accept()
        threading.Thread(target=serve, args=(raw,), daemon=True).start()


if __name__ == "__main__":
    main()
