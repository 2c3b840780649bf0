"""The push side of the fake DXtrade platform: the Atmosphere WebSocket at /client/connector.

server.py calls register(app, STATE). Behaviour (the "push" member of the --behaviour document,
or "push_connections": [one such member per connection, in order; the last one repeats]):

  {"refuse": 403,                    # answer the upgrade with this status instead
   "tracking_id": "<36 chars>",      # default: a fixed id
   "snapshot": [STEP, ...],          # replaces the default snapshot (tracking id, ACCOUNTS,
                                     # ORDERS, POSITIONS, ACCOUNT_METRICS, USER_SETTINGS)
   "script": [STEP, ...],            # run after the snapshot
   "ping_interval": 2.5,             # server pings "p<n>" every so often while open
   "log": "/path/file.jsonl",        # one JSON line per handshake and per client message
   "hold": true}                     # after the script: keep open and forward STATE pushes

A STEP is one of:
  {"sleep": s}                                   wait
  {"text": "raw"}                                one text frame, as given
  {"envelope": {...}} / {"envelopes": [...]}     one frame of "len|json" pieces
  {"binary": "text"}                             one binary frame
  {"ping": "payload"}                            a ping
  {"wait_pong": s}                               wait (at most s) for the next pong from the client
  {"close": 1000, "reason": "bye"}               a close frame; "close": null sends one without payload
  {"fin": true}                                  drop TCP with a FIN, no close frame
  {"rst": true}                                  drop TCP with a RST
  {"garbage": "hex"}                             raw bytes on the TCP stream (not a frame)
  {"silence": s}                                 keep quiet for s seconds, not even answering
  {"wait_file": "/path", "timeout": s}           wait until the file exists (at most s, default 30):
                                                 lets a test script pick the moment of the next step
  {"quote": {"AAPL": {"bid": 0, ...}}}           change the figures STATE holds (--demo pushes them)
  {"moved_to": "A2"}                             the platform's session moves to that account by itself
                                                 (its web front end switched): ACCOUNTS, then the
                                                 account's positions, orders and metrics to everyone
"""

import asyncio
import json
import os
import socket
import struct

from aiohttp import WSMsgType, web

DEFAULT_TRACKING_ID = "6f1d2c3b-4a59-4e87-9b10-aa55cc77ee00"


def frame_of(envelopes):
    out = ""
    for e in envelopes:
        text = json.dumps(e, separators=(",", ":"))
        out += "%d|%s" % (len(text), text)
    return out


def default_snapshot(state, cfg):
    b = state.behaviour
    tid = cfg.get("tracking_id", DEFAULT_TRACKING_ID)
    current = state.account(state.current) if state.current else None
    steps = [{"text": "%d|%s|" % (len(tid), tid)}]
    accounts = {"availableAccounts": state.accounts}
    if current is not None:
        accounts["currentAccount"] = current
    envs = [{"type": "ACCOUNTS", "accountId": state.current, "body": accounts}]
    if state.current:
        envs.append({"type": "ORDERS", "accountId": state.current, "body": state.orders.get(state.current, [])})
        envs.append({"type": "POSITIONS", "accountId": state.current, "body": state.positions.get(state.current, [])})
        metrics = state.metrics_envelope(state.current)
        if metrics is not None:
            envs.append(metrics)
    steps.append({"envelopes": envs})
    if "user_settings" in b:
        steps.append({"envelope": {"type": "USER_SETTINGS", "body": {"settings": b["user_settings"]}}})
    return steps


class Connection:
    def __init__(self, request, ws, cfg, state):
        self.request = request
        self.ws = ws
        self.cfg = cfg
        self.state = state
        self.pong = asyncio.Event()
        self.silent = False
        self.gone = False

    def log(self, entry):
        path = self.cfg.get("log")
        if path:
            with open(path, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")

    def transport(self):
        return self.request.transport

    async def step(self, s):
        ws = self.ws
        if "sleep" in s:
            await asyncio.sleep(s["sleep"])
        elif "text" in s:
            await ws.send_str(s["text"])
        elif "envelope" in s:
            await ws.send_str(frame_of([s["envelope"]]))
        elif "envelopes" in s:
            await ws.send_str(frame_of(s["envelopes"]))
        elif "binary" in s:
            await ws.send_bytes(s["binary"].encode())
        elif "ping" in s:
            self.pong.clear()
            await ws.ping(s["ping"].encode())
        elif "wait_pong" in s:
            try:
                await asyncio.wait_for(self.pong.wait(), s["wait_pong"])
            except asyncio.TimeoutError:
                pass
        elif "close" in s:
            if s["close"] is None:
                self.transport().write(b"\x88\x00")
                await asyncio.sleep(0.2)
                self.transport().close()
            else:
                await ws.close(code=s["close"], message=s.get("reason", "").encode())
            self.gone = True
        elif "fin" in s:
            self.transport().close()
            self.gone = True
        elif "rst" in s:
            sock = self.transport().get_extra_info("socket")
            if sock is not None:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.transport().abort()
            self.gone = True
        elif "garbage" in s:
            self.transport().write(bytes.fromhex(s["garbage"]))
        elif "wait_file" in s:
            loop = asyncio.get_running_loop()
            deadline = loop.time() + s.get("timeout", 30.0)
            while not os.path.exists(s["wait_file"]) and loop.time() < deadline and not self.ws.closed:
                await asyncio.sleep(0.02)
        elif "quote" in s:
            for sym, figures in s["quote"].items():
                self.state.quotes.setdefault(sym, {}).update(figures)
        elif "moved_to" in s:
            st = self.state
            st.current = s["moved_to"]
            st.push({"type": "ACCOUNTS", "accountId": st.current,
                     "body": {"availableAccounts": st.accounts, "currentAccount": st.account(st.current)}})
            st.push_positions(st.current)
            st.push_orders(st.current)
            metrics = st.metrics_envelope(st.current)
            if metrics is not None:
                st.push(metrics)
        elif "silence" in s:
            self.silent = True
            self.transport().pause_reading()
            await asyncio.sleep(s["silence"])
            self.transport().resume_reading()
            self.silent = False

    async def reader(self):
        async for msg in self.ws:
            if msg.type == WSMsgType.PING:
                self.log({"event": "ping", "data": msg.data.decode("utf-8", "replace")})
                if not self.silent:
                    await self.ws.pong(msg.data)
            elif msg.type == WSMsgType.PONG:
                self.log({"event": "pong", "data": msg.data.decode("utf-8", "replace")})
                self.pong.set()
            elif msg.type == WSMsgType.TEXT:
                self.log({"event": "text", "data": msg.data})
            elif msg.type == WSMsgType.BINARY:
                self.log({"event": "binary", "data": msg.data.hex()})
            elif msg.type in (WSMsgType.CLOSE, WSMsgType.CLOSING, WSMsgType.CLOSED):
                break
        self.log({"event": "closed", "code": self.ws.close_code})

    async def pinger(self, interval):
        n = 0
        while not self.ws.closed and not self.gone:
            await asyncio.sleep(interval)
            n += 1
            if not self.ws.closed and not self.gone:
                await self.ws.ping(("p%d" % n).encode())

    async def forward(self, q):
        while not self.ws.closed and not self.gone:
            env = await q.get()
            if not self.ws.closed and not self.gone:
                await self.ws.send_str(frame_of([env]))


def register(app, state):
    counter = {"n": 0}

    def config():
        b = state.behaviour
        conns = b.get("push_connections")
        i = counter["n"]
        counter["n"] += 1
        if conns:
            return conns[min(i, len(conns) - 1)]
        return b.get("push", {})

    async def connector(request):
        cfg = config()
        entry = {"event": "handshake", "path_qs": request.path_qs,
                 "headers": [[k.decode("latin-1"), v.decode("latin-1")] for k, v in request.raw_headers]}
        if cfg.get("log"):
            with open(cfg["log"], "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")
        if "refuse" in cfg:
            return web.Response(status=cfg["refuse"], text="refused")
        ws = web.WebSocketResponse(autoping=False, heartbeat=None, max_msg_size=64 * 1024 * 1024)
        await ws.prepare(request)
        conn = Connection(request, ws, cfg, state)
        q = state.subscribe()
        tasks = [asyncio.ensure_future(conn.reader())]
        try:
            for s in cfg.get("snapshot", None) or default_snapshot(state, cfg):
                await conn.step(s)
                if conn.gone:
                    break
            if not conn.gone:
                if cfg.get("ping_interval"):
                    tasks.append(asyncio.ensure_future(conn.pinger(cfg["ping_interval"])))
                tasks.append(asyncio.ensure_future(conn.forward(q)))
                for s in cfg.get("script", []):
                    await conn.step(s)
                    if conn.gone:
                        break
            if not conn.gone and cfg.get("hold", True):
                await tasks[0]
        except (ConnectionResetError, RuntimeError, asyncio.CancelledError):
            pass
        finally:
            state.unsubscribe(q)
            for t in tasks:
                t.cancel()
            if not ws.closed and not conn.gone:
                await ws.close()
        return ws

    app.router.add_get("/client/connector", connector)
