#!/usr/bin/python3
"""HTTP/2 server of the upload benchmark (TLS on loopback, python3-h2).

Speaks the device's upload stream protocol (POST /stream/open|send|close/<path>,
answering the ids and the CRC-64 of the upload; no signature checks: this
measures transfer) and takes any other POST as a plain upload that curl sends,
so both clients meet the same server. Every body is run through CRC-64/XZ as
it arrives (liblzma's, so both clients cost the server the same); a plain POST
answers its CRC too. --window sets the stream and connection receive windows
it advertises; received data is acknowledged as it is read.

Ciphers: by default the server keeps its own order (AES-GCM first) but, like
front ends that serve phones and embedded clients, gives ChaCha20-Poly1305 to a
client that lists it first (OpenSSL's prioritise-ChaCha option), so each client
runs the cipher it is fastest at: curl with AES-NI keeps AES-GCM, a client
without fast AES asks for ChaCha20. --server-order gives every client the
server's choice (AES-256-GCM). Each connection's protocol and cipher are
printed as "CIPHER <protocol> <suite>".

Prints "PORT <n>" once listening. Runs until killed.
"""
import argparse
import ctypes
import ctypes.util
import socket
import ssl
import sys
import threading

import h2.config
import h2.connection
import h2.events
import h2.settings

_lzma = ctypes.CDLL(ctypes.util.find_library("lzma") or "liblzma.so.5")
_lzma.lzma_crc64.restype = ctypes.c_uint64
_lzma.lzma_crc64.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint64]


# SSL_OP_PRIORITIZE_CHACHA (OpenSSL 1.1.1 and later); Python names no constant for it.
_OP_PRIORITIZE_CHACHA = 0x00200000


def crc64(data, crc=0):
    """CRC-64/XZ (ECMA-182 polynomial, reflected), continued from crc."""
    return _lzma.lzma_crc64(data, len(data), crc)


class Connection:
    def __init__(self, sock, window, counter, uploads):
        self.sock = sock
        self.window = window
        self.counter = counter
        self.uploads = uploads  # data stream id -> [bytes so far, their CRC-64]
        cfg = h2.config.H2Configuration(client_side=False, header_encoding="utf-8")
        self.h2 = h2.connection.H2Connection(config=cfg)
        self.streams = {}  # stream id -> [headers, [upload length, CRC-64], body length]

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
            hdrs = dict(ev.headers)
            # A send's bytes continue its upload's CRC; any other body has its own.
            acc = [0, 0]
            if hdrs.get(":path", "").startswith("/stream/send/"):
                acc = self.uploads.setdefault(hdrs.get("x-data-stream-id", ""), [0, 0])
            self.streams[ev.stream_id] = [hdrs, acc, 0]
        elif isinstance(ev, h2.events.DataReceived):
            st = self.streams.get(ev.stream_id)
            if st is not None:
                acc = st[1]
                acc[0] += len(ev.data)
                acc[1] = crc64(ev.data, acc[1])
                st[2] += len(ev.data)
            self.h2.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
        elif isinstance(ev, h2.events.StreamEnded):
            st = self.streams.pop(ev.stream_id, None)
            if st is not None:
                self.respond(ev.stream_id, st[0], st[1], st[2])
        elif isinstance(ev, h2.events.StreamReset):
            self.streams.pop(ev.stream_id, None)

    def respond(self, sid, hdrs, acc, body_len):
        path = hdrs.get(":path", "")
        ds = hdrs.get("x-data-stream-id", "")
        if path.startswith("/stream/open/"):
            n = self.counter()
            ds = "ds-%d" % n
            self.uploads[ds] = [0, 0]
            out = [("x-data-stream-id", ds), ("x-file-upload-id", "up-%d" % n)]
        elif path.startswith("/stream/send/"):
            out = [("x-next-append-position", str(acc[0]))]
        elif path.startswith("/stream/close/"):
            up = self.uploads.pop(ds, [0, 0])
            out = [("x-file-store-id", "store-%s" % ds), ("x-file-crc64ecma", str(up[1]))]
        else:
            out = [("content-length", "0"), ("x-body-length", str(body_len)), ("x-body-crc64", str(acc[1]))]
        self.h2.send_headers(sid, [(":status", "200")] + out, end_stream=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--window", type=int, default=65535)
    p.add_argument("--server-order", action="store_true")
    args = p.parse_args()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    ctx.set_alpn_protocols(["h2"])
    if not args.server_order:
        ctx.options |= _OP_PRIORITIZE_CHACHA
    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(16)
    print("PORT %d" % lsock.getsockname()[1], flush=True)
    lock = threading.Lock()
    count = [0]
    uploads = {}

    def counter():
        with lock:
            count[0] += 1
            return count[0]

    def serve(raw):
        try:
            raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            sock = ctx.wrap_socket(raw, server_side=True)
            print("CIPHER %s %s" % (sock.version(), sock.cipher()[0]), flush=True)
            Connection(sock, args.window, counter, uploads).run()
        except Exception as e:  # a client that goes away ends its connection only
            print("connection ended: %r" % e, file=sys.stderr)
        finally:
            raw.close()

    while True:
        raw, _ = lsock.accept()
        threading.Thread(target=serve, args=(raw,), daemon=True).start()


if __name__ == "__main__":
    main()
