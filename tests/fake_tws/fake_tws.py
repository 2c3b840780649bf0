#!/usr/bin/python3
"""A scripted stand-in for TWS / IB Gateway on 127.0.0.1, for tests only.

Speaks the server side of the TWS API socket protocol (text framing, server versions 100..200):
reads the "API\\0" handshake, answers with a server version and connection time, reads startApi,
then plays a script. Listens on a port chosen by the OS and prints "PORT <n>" on stdout. Stops
by itself after `lifetime` seconds.

Script (JSON file given with --script):
{
  "server_version": 176,                 # sent in the version frame
  "connection_time": "20260815 09:30:00 US/Eastern",
  "lifetime": 30,                        # seconds before the server exits
  "handshake": "normal" | "silent" | "close" | "bad_length",
                                         # silent: never answer the handshake; close: close at once;
                                         # bad_length: answer with a frame length over the cap
  "pre_version": [ITEM, ...],            # optional: played after the handshake, before the version
                                         # frame (a refusal: an error message, then {"close": true})
  "pre_version_conn": {"1": [ITEM, ...]},  # optional: instead of pre_version on the n-th connection
  "on_start": [ITEM, ...],               # played after startApi (managed accounts, next valid id...)
  "on_start_conn": {"1": [ITEM, ...]},   # optional: played instead of on_start on the n-th
                                         # accepted connection (1-based)
  "rules": [                             # first matching rule with uses left answers a message
    {"when": "62",                       # the message id (field 0)
     "fields": {"3": "All"},             # optional: more fields that must be equal
     "times": 1,                         # optional: how often the rule may answer (default: always)
     "conn": 2,                          # optional: only on the n-th accepted connection (1-based)
     "reply": [ITEM, ...]}
  ],
  "log": "/path/received.log",           # one line per received message: "<conn> f0|f1|...|"
  "control": "/path/control"             # lines appended to this file later are played as ITEMs
}
ITEM: a message line with "|" for each field's NUL ("63|1|{2}|DU1|NetLiquidation|100|USD|"),
where {N} is field N of the message being answered; or {"sleep": seconds}; {"close": true}
(orderly close); {"reset": true} (close with RST); {"raw": "hex bytes"} (sent unframed).
In the control file an ITEM is a message line or one of the words close, reset, sleep:<s>.
"""

import argparse
import json
import os
import socket
import struct
import sys
import threading
import time

MAX_LEN = 0xFFFFFF


class Conn:
    def __init__(self, server, sock, number):
        self.server = server
        self.sock = sock
        self.number = number
        self.lock = threading.Lock()
        self.closed = False

    def send_payload(self, payload):
        with self.lock:
            if self.closed:
                return
            try:
                self.sock.sendall(struct.pack(">I", len(payload)) + payload)
            except OSError:
                self.closed = True

    def send_line(self, line, fields=None):
        if fields is not None:
            for i in range(len(fields) - 1, -1, -1):
                line = line.replace("{%d}" % i, fields[i])
        payload = line.replace("|", "\0").encode("utf-8")
        self.send_payload(payload)

    def close(self, reset=False):
        with self.lock:
            if self.closed:
                return
            self.closed = True
            try:
                if reset:
                    # SO_LINGER 0 makes close() send RST; SHUT_RD first wakes our own blocked recv,
                    # which would otherwise keep the socket alive past close().
                    self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    self.sock.shutdown(socket.SHUT_RD)
                else:
                    self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.sock.close()

    def play(self, items, fields=None):
        for item in items:
            if self.closed:
                return
            if isinstance(item, str):
                self.send_line(item, fields)
            elif "sleep" in item:
                time.sleep(float(item["sleep"]))
            elif item.get("close"):
                self.close()
            elif item.get("reset"):
                self.close(reset=True)
            elif "raw" in item:
                with self.lock:
                    if not self.closed:
                        self.sock.sendall(bytes.fromhex(item["raw"]))

    def recv_exact(self, n):
        buf = b""
        while len(buf) < n:
            try:
                chunk = self.sock.recv(n - len(buf))
            except OSError:
                return None
            if not chunk:
                return None
            buf += chunk
        return buf

    def recv_frame(self):
        head = self.recv_exact(4)
        if head is None:
            return None
        (n,) = struct.unpack(">I", head)
        if n > MAX_LEN:
            return None
        return self.recv_exact(n) if n else b""

    def run(self):
        script = self.server.script
        try:
            magic = self.recv_exact(4)
            if magic != b"API\0":
                self.server.record(self.number, "BAD-HANDSHAKE")
                return self.close()
            rng = self.recv_frame()
            if rng is None:
                return self.close()
            self.server.record(self.number, "API " + rng.decode("latin-1"))
            early = script.get("pre_version_conn", {}).get(str(self.number), script.get("pre_version", []))
            self.play(early)
            if self.closed:
                return
            mode = script.get("handshake", "normal")
            if mode == "close":
                return self.close()
            if mode == "reset":
                return self.close(reset=True)
            if mode == "bad_length":
                with self.lock:
                    self.sock.sendall(struct.pack(">I", MAX_LEN + 1))
                return
            if mode != "silent":
                self.send_line("%d|%s|" % (script.get("server_version", 176),
                                           script.get("connection_time", "20260815 09:30:00 US/Eastern")))
            while not self.closed:
                frame = self.recv_frame()
                if frame is None:
                    break
                fields = frame.decode("latin-1").split("\0")
                if fields and fields[-1] == "":
                    fields.pop()
                self.server.record(self.number, "|".join(fields) + "|")
                if fields and fields[0] == "71" and mode != "silent":
                    by_conn = script.get("on_start_conn", {})
                    self.play(by_conn.get(str(self.number), script.get("on_start", [])))
                    continue
                rule = self.server.match(fields, self.number)
                if rule is not None:
                    self.play(rule.get("reply", []), fields)
        finally:
            self.server.forget(self)
            self.close()


class Server:
    def __init__(self, script):
        self.script = script
        self.lock = threading.Lock()
        self.uses = {}
        self.conns = []
        self.count = 0
        self.log = open(script["log"], "a", buffering=1) if script.get("log") else None

    def record(self, number, text):
        if self.log:
            with self.lock:
                self.log.write("%d %s\n" % (number, text))
                self.log.flush()

    def match(self, fields, number):
        with self.lock:
            for i, rule in enumerate(self.script.get("rules", [])):
                if not fields or rule.get("when") != fields[0]:
                    continue
                if "conn" in rule and rule["conn"] != number:
                    continue
                ok = all(int(k) < len(fields) and fields[int(k)] == v for k, v in rule.get("fields", {}).items())
                if not ok:
                    continue
                times = rule.get("times")
                used = self.uses.get(i, 0)
                if times is not None and used >= times:
                    continue
                self.uses[i] = used + 1
                return rule
        return None

    def forget(self, conn):
        with self.lock:
            if conn in self.conns:
                self.conns.remove(conn)

    def broadcast(self, line):
        with self.lock:
            conns = list(self.conns)
        for c in conns:
            if line == "close":
                c.close()
            elif line == "reset":
                c.close(reset=True)
            elif line.startswith("sleep:"):
                time.sleep(float(line[6:]))
            else:
                c.send_line(line)

    def watch_control(self, path):
        offset = 0
        pending = ""
        while True:
            time.sleep(0.05)
            try:
                with open(path, "r") as f:
                    f.seek(offset)
                    data = f.read()
                    offset = f.tell()
            except FileNotFoundError:
                continue
            pending += data
            while "\n" in pending:
                line, pending = pending.split("\n", 1)
                if line.strip():
                    self.broadcast(line.strip())

    def serve(self, listener):
        while True:
            sock, _ = listener.accept()
            with self.lock:
                self.count += 1
                conn = Conn(self, sock, self.count)
                self.conns.append(conn)
            threading.Thread(target=conn.run, daemon=True).start()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--script", required=True)
    ap.add_argument("--log", help="overrides the script's log path")
    ap.add_argument("--control", help="overrides the script's control path")
    args = ap.parse_args()
    with open(args.script) as f:
        script = json.load(f)
    if args.log:
        script["log"] = args.log
    if args.control:
        script["control"] = args.control
    server = Server(script)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    threading.Thread(target=server.serve, args=(listener,), daemon=True).start()
    if script.get("control"):
        threading.Thread(target=server.watch_control, args=(script["control"],), daemon=True).start()
    time.sleep(float(script.get("lifetime", 30)))
    os._exit(0)


if __name__ == "__main__":
    main()
