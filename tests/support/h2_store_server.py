#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""File-store test server: HTTP/2 over TLS with prior knowledge (no ALPN).

Speaks the stream protocol of the device's uploads:
  POST /stream/open/<path>   authenticated; answers x-data-stream-id and x-file-upload-id
  POST /stream/send/<path>   body appended to the upload
  POST /stream/close/<path>  stores the file; answers x-file-store-id and x-file-crc64ecma

Every request is checked (signature recomputed from the device secret, SDK
headers, stream and upload ids, content length); a failed check answers 400
with the reason in "x-check-error". Stored files go to --store-dir as
<store id> with <store id>.json beside it; every request is appended to
<store-dir>/requests.jsonl.

Modes change the answers: normal, forbid (403 to every open), silent (no
answer to opens), late (answers opens after --delay seconds), stall (after the
first 65535 body bytes returns only --stall-credit bytes of window).
Faults in the middle of a send body, once --fault-after body bytes arrived:
rst-mid (RST_STREAM on the send stream), goaway-mid (GOAWAY that excludes the
send stream), early-200 (200 to the send, then RST_STREAM with NO_ERROR; the
part received is kept as the upload's data). Closes that lie: badcrc (a
CRC-64 other than the stored file's), nocrc (no x-file-crc64ecma).

Prints "PORT <n>" on stdout once listening. Runs until killed.
Needs Debian's python3-h2 (/usr/bin/python3).
"""
import argparse
import hashlib
import hmac
import json
import os
import select
import socket
import ssl
import sys
import threading
import time

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.settings

SDK_HEADERS = {"x-sdk-version": "400", "x-sdk-version-name": "4.0.0", "x-sdk-platform": "c"}
UPLOAD_PATH = "c/iot/sys/thing/file/upload"

_crc_table = []


def crc64_ecma(data):
    """CRC-64/XZ: ECMA-182 polynomial reflected (0xC96C5795D7870F42), init and xorout all ones."""
    if not _crc_table:
        poly = 0xC96C5795D7870F42
        for i in range(256):
            c = i
            for _ in range(8):
                c = (c >> 1) ^ poly if c & 1 else c >> 1
            _crc_table.append(c)
    crc = 0xFFFFFFFFFFFFFFFF
    table = _crc_table
    for b in data:
        crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8)
    return crc ^ 0xFFFFFFFFFFFFFFFF


class Store:
    """State shared by all connections."""

    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.counter = 0
        self.uploads = {}  # data stream id -> dict

    def next_id(self):
        with self.lock:
            self.counter += 1
            return self.counter

    def record(self, entry):
        with self.lock:
            with open(os.path.join(self.args.store_dir, "requests.jsonl"), "a") as f:
                f.write(json.dumps(entry) + "\n")


def expected_sign(secret, pk, dn):
    text = "clientId%s.%sdeviceName%sproductKey%s" % (pk, dn, dn, pk)
    return hmac.new(secret.encode(), text.encode(), hashlib.sha256).hexdigest().upper()


class Connection:
    def __init__(self, sock, store, conn_no):
        self.sock = sock
        self.store = store
        self.args = store.args
        self.conn_no = conn_no
        # Requests are validated as strictly as a standard server does.
        cfg = h2.config.H2Configuration(client_side=False, header_encoding="utf-8",
                                        validate_inbound_headers=True)
        self.h2 = h2.connection.H2Connection(config=cfg)
        self.streams = {}  # h2 stream id -> {"headers": [...], "body": bytearray}
        self.pending = []  # (due time, stream id, status, headers)
        self.body_bytes = 0

    def flush(self):
        data = self.h2.data_to_send()
        if data:
            self.sock.sendall(data)

    def respond(self, stream_id, status, headers=()):
        if stream_id not in self.h2.streams:
            return
        try:
            self.h2.send_headers(stream_id, [(":status", str(status))] + list(headers), end_stream=True)
        except Exception as e:  # the client reset the stream meanwhile
            print("respond failed: %r" % e, file=sys.stderr)

    def run(self):
        self.h2.initiate_connection()
        if self.args.mode == "stall":
            # Streams may take a lot; the connection window is what runs dry.
            self.h2.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 1 << 20})
        self.flush()
        self.sock.settimeout(0.02)
        while True:
            try:
                data = self.sock.recv(65536)
                if not data:
                    break
                events = self.h2.receive_data(data)
                for ev in events:
                    self.on_event(ev)
            except (socket.timeout, ssl.SSLWantReadError):
                pass
            now = time.monotonic()
            due = [p for p in self.pending if p[0] <= now]
            self.pending = [p for p in self.pending if p[0] > now]
            for _, sid, status, hdrs in due:
                self.respond(sid, status, hdrs)
            self.flush()

    def on_event(self, ev):
        if isinstance(ev, h2.events.RequestReceived):
            self.streams[ev.stream_id] = {"headers": list(ev.headers), "body": bytearray()}
        elif isinstance(ev, h2.events.DataReceived):
            st = self.streams.get(ev.stream_id)
            if st is not None:
                st["body"] += ev.data
            self.body_bytes += ev.flow_controlled_length
            if st is not None and self.mid_fault(ev.stream_id, st):
                return
            if self.args.mode == "stall":
                # Nothing is acknowledged; once the connection window is spent,
                # give back only a sliver of it.
                if self.body_bytes > 65535 - 2048 and not getattr(self, "stalled", False):
                    self.stalled = True
                    self.h2.increment_flow_control_window(self.args.stall_credit)
            else:
                self.h2.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
        elif isinstance(ev, h2.events.StreamEnded):
            st = self.streams.pop(ev.stream_id, None)
            if st is not None:
                self.handle(ev.stream_id, st["headers"], bytes(st["body"]))
        elif isinstance(ev, h2.events.PingReceived):
            self.store.record({"conn": self.conn_no, "ping": True})
        elif isinstance(ev, h2.events.StreamReset):
            self.store.record({"conn": self.conn_no, "reset": ev.stream_id, "error_code": int(ev.error_code),
                               "body_bytes": self.body_bytes})
            self.streams.pop(ev.stream_id, None)

    def mid_fault(self, sid, st):
        """Injects the mode's fault into a send body once enough of it arrived."""
        mode = self.args.mode
        if mode not in ("rst-mid", "goaway-mid", "early-200") or len(st["body"]) < self.args.fault_after:
            return False
        if dict(st["headers"]).get(":path", "") != "/stream/send/" + UPLOAD_PATH:
            return False
        self.streams.pop(sid, None)
        self.store.record({"conn": self.conn_no, "fault": mode, "body_bytes": len(st["body"])})
        if mode == "rst-mid":
            self.h2.reset_stream(sid, error_code=h2.errors.ErrorCodes.CANCEL)
        elif mode == "goaway-mid":
            self.h2.close_connection(error_code=h2.errors.ErrorCodes.NO_ERROR, last_stream_id=sid - 2)
        else:
            hdrs = dict(st["headers"])
            with self.store.lock:
                up = self.store.uploads.get(hdrs.get("x-data-stream-id"))
            if up is not None:
                up["data"] += st["body"]
            self.h2.send_headers(sid, [(":status", "200")], end_stream=True)
            self.h2.reset_stream(sid, error_code=h2.errors.ErrorCodes.NO_ERROR)
        return True

    def check_common(self, hdrs, problems):
        for k, v in SDK_HEADERS.items():
            if hdrs.get(k) != v:
                problems.append("%s=%r" % (k, hdrs.get(k)))

    def handle(self, sid, header_list, body):
        hdrs = {}
        for k, v in header_list:
            hdrs[k] = v
        path = hdrs.get(":path", "")
        problems = []
        self.check_common(hdrs, problems)
        if hdrs.get(":method") != "POST" or hdrs.get(":scheme") != "https":
            problems.append("method/scheme")
        cl = hdrs.get("content-length")
        if cl is None or not cl.isdigit() or int(cl) != len(body):
            problems.append("content-length=%r body=%d" % (cl, len(body)))
        entry = {"conn": self.conn_no, "path": path, "headers": header_list, "body_len": len(body)}
        status, out = 200, []
        if path == "/stream/open/" + UPLOAD_PATH:
            status, out = self.on_open(hdrs, problems)
        elif path == "/stream/send/" + UPLOAD_PATH:
            status, out = self.on_send(hdrs, body, problems)
        elif path == "/stream/close/" + UPLOAD_PATH:
            status, out = self.on_close(hdrs, problems)
        else:
            status = 404
        if problems:
            status, out = 400, [("x-check-error", "; ".join(problems))]
            print("check failed on %s: %s" % (path, problems), file=sys.stderr)
        entry["status"] = status
        entry["problems"] = problems
        self.store.record(entry)
        if status is None:
            return  # silent
        if path.startswith("/stream/open/") and self.args.mode == "late" and not problems:
            self.pending.append((time.monotonic() + self.args.delay, sid, status, out))
            return
        self.respond(sid, status, out)

    def on_open(self, hdrs, problems):
        a = self.args
        expect = {
            "x-auth-name": "devicename",
            "x-auth-param-client-id": "%s.%s" % (a.product_key, a.device_name),
            "x-auth-param-signmethod": "hmacsha256",
            "x-auth-param-product-key": a.product_key,
            "x-auth-param-device-name": a.device_name,
            "x-auth-param-sign": expected_sign(a.secret, a.product_key, a.device_name),
        }
        for k, v in expect.items():
            if hdrs.get(k) != v:
                problems.append("%s mismatch" % k)
        name = hdrs.get("x-file-name")
        if not name:
            problems.append("x-file-name missing")
        overwrite = hdrs.get("x-file-overwrite")
        resume = hdrs.get("x-file-upload-id")
        if overwrite is None and resume is None:
            problems.append("neither x-file-overwrite nor x-file-upload-id")
        if problems:
            return 400, []
        if a.mode == "forbid":
            return 403, []
        if a.mode == "silent":
            return None, []
        n = self.store.next_id()
        ds, up = "ds-%d" % n, resume or "up-%d" % n
        with self.store.lock:
            self.store.uploads[ds] = {"name": name, "upload_id": up, "overwrite": overwrite,
                                      "data": bytearray(), "n": n}
        return 200, [("x-data-stream-id", ds), ("x-file-upload-id", up)]

    def lookup(self, hdrs, problems):
        ds = hdrs.get("x-data-stream-id")
        with self.store.lock:
            up = self.store.uploads.get(ds)
        if up is None:
            problems.append("unknown x-data-stream-id %r" % ds)
        elif hdrs.get("x-file-upload-id") != up["upload_id"]:
            problems.append("x-file-upload-id %r" % hdrs.get("x-file-upload-id"))
        return up

    def on_send(self, hdrs, body, problems):
        up = self.lookup(hdrs, problems)
        if problems:
            return 400, []
        up["data"] += body
        return 200, [("x-next-append-position", str(len(up["data"])))]

    def on_close(self, hdrs, problems):
        up = self.lookup(hdrs, problems)
        if problems:
            return 400, []
        store_id = "store-%d" % up["n"]
        data = bytes(up["data"])
        crc = str(crc64_ecma(data) ^ (1 if self.args.mode == "badcrc" else 0))
        with open(os.path.join(self.args.store_dir, store_id), "wb") as f:
            f.write(data)
        with open(os.path.join(self.args.store_dir, store_id + ".json"), "w") as f:
            json.dump({"file_name": up["name"], "overwrite": up["overwrite"], "size": len(data), "crc64": crc}, f)
        if self.args.mode == "nocrc":
            return 200, [("x-file-store-id", store_id)]
        return 200, [("x-file-store-id", store_id), ("x-file-crc64ecma", crc)]


def serve(args):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(16)
    print("PORT %d" % lsock.getsockname()[1], flush=True)
    store = Store(args)
    conn_no = 0
    while True:
        r, _, _ = select.select([lsock], [], [], 1.0)
        if not r:
            continue
        raw, _ = lsock.accept()
        conn_no += 1
        threading.Thread(target=run_connection, args=(ctx, raw, store, conn_no), daemon=True).start()


def run_connection(ctx, raw, store, conn_no):
    try:
        raw.settimeout(10)
        sock = ctx.wrap_socket(raw, server_side=True)
        Connection(sock, store, conn_no).run()
    except Exception as e:  # a client that goes away ends its connection only
        print("connection %d ended: %r" % (conn_no, e), file=sys.stderr)
    finally:
        try:
            raw.close()
        except OSError:
            pass


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--store-dir", required=True)
    p.add_argument("--product-key", required=True)
    p.add_argument("--device-name", required=True)
    p.add_argument("--secret", required=True)
    p.add_argument("--mode", default="normal", choices=["normal", "forbid", "silent", "late", "stall", "rst-mid",
                                                        "goaway-mid", "early-200", "badcrc", "nocrc"])
    p.add_argument("--fault-after", type=int, default=1 << 20)
    p.add_argument("--delay", type=float, default=0.5)
    p.add_argument("--stall-credit", type=int, default=1000)
    serve(p.parse_args())


if __name__ == "__main__":
    main()
