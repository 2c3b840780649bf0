#!/usr/bin/python3
"""A fake DXtrade platform for tests: the HTTP side of the browser front end's private interface.

Usage: server.py [--tls DIR] [--record FILE] [--behaviour FILE] [--lifetime SECONDS] [--demo]
                 [--host ADDRESS] [--port N]

Listens on --host (default 127.0.0.1), --port (default 0: one the system picks), and prints one line "PORT <n>" on stdout once it accepts
connections (with --tls also a line "CA <path>" first: a test CA made with the openssl command in
DIR, which signed the server's certificate for 127.0.0.1 and localhost). Exits after --lifetime
seconds (default 60) or when stdin reaches end of file, whichever comes first.

Every request is recorded as one JSON line in --record: method, raw path with query, every header
in received order as [name, value] pairs, the body (as text, plus base64 when not UTF-8) and the
client's port (peer_port: requests of one connection share it).

--behaviour names a JSON file:
  {"username": "...", "password": "...", "csrf": "...",            # the known secrets
   "cookies": {"JSESSIONID": "..."},                              # set by the start page
   "login_cookies": {"SESSION": "..."},                           # set by a good login
   "accounts": [{"id": "A1", "paperMoney": true}, ...], "current": "A1",
   "metrics": {"equity": 1.0, ...},                               # every account's allMetrics
   "account_metrics": {"A2": {...}},                              # one account's own, over "metrics"
   "switch_ignored": false,                                       # switch answers 200, changes nothing
   "still_quotes": false,                                         # --demo: quotes pushed, never moved
   "routes": {"POST /api/orders/single": {"status": 500, "body": "...", "delay": 1.5,
              "headers": [["Set-Cookie", "x=1"]], "gzip": true}, ...}}
A route key is "METHOD /path" (the path without any base-URL prefix and without query). A route
entry replaces the default answer; "delay" also works together with the default answer when
"status" is left out; "drop": true ends the connection (after any delay) without an answer;
"work": true first does what the default answer does (places the order and pushes it, cancels,
closes, switches), so that a "drop" or a "status" answers a request that was carried out.
A route may also be a list of entries: the n-th request of that key takes the n-th entry, a null
entry or a request past the list's end the default answer (a platform that drops the first
answers and then recovers).
"{port}" in a route's header value stands for the port this server listens on.

The push side: when tests/fake_dxtrade/push.py exists, `push.register(app, STATE)` is called to
add the WebSocket route /client/connector. STATE (class State below) is the shared in-process
state: accounts, current account, orders, positions, and `STATE.push(envelope)`, which hands an
envelope dict {"type", "accountId", "body"} to every open push connection through the asyncio
queues that push.py takes with `STATE.subscribe()` and returns with `STATE.unsubscribe(q)`.
"""

import argparse
import asyncio
import base64
import gzip
import itertools
import json
import os
import random
import subprocess
import sys
import time
import urllib.parse

from aiohttp import web

HERE = os.path.dirname(os.path.abspath(__file__))


class State:
    def __init__(self, behaviour):
        self.behaviour = behaviour
        self.accounts = behaviour.get("accounts", [{"id": "PAPER1", "paperMoney": True, "currency": "USD"}])
        self.current = behaviour.get("current", self.accounts[0]["id"] if self.accounts else None)
        self.orders = {}  # account id -> list of order dicts
        self.positions = {}  # account id -> list of position dicts
        self.quotes = {}  # symbol -> {"bid", "ask", "last"}
        self.locates = {}
        self.next_order = itertools.count(1000)
        self.queues = []
        self.route_hits = {}  # route key -> requests seen, for routes given as lists

    def subscribe(self):
        q = asyncio.Queue()
        self.queues.append(q)
        return q

    def unsubscribe(self, q):
        if q in self.queues:
            self.queues.remove(q)

    def push(self, envelope):
        for q in list(self.queues):
            q.put_nowait(envelope)

    def account(self, account_id):
        for a in self.accounts:
            if a.get("id") == account_id:
                return a
        return None

    def push_orders(self, account_id):
        self.push({"type": "ORDERS", "accountId": account_id, "body": self.orders.get(account_id, [])})

    def push_positions(self, account_id):
        self.push({"type": "POSITIONS", "accountId": account_id, "body": self.positions.get(account_id, [])})

    def metrics_envelope(self, account_id):
        """The ACCOUNT_METRICS envelope of one account, None when the behaviour names no metrics."""
        b = self.behaviour
        metrics = b.get("account_metrics", {}).get(account_id, b.get("metrics"))
        if metrics is None:
            return None
        return {"type": "ACCOUNT_METRICS", "accountId": account_id, "body": {"allMetrics": metrics}}


STATE = None
RECORD = None
PORT = 0


def now_ms():
    return int(time.time() * 1000)


def record(request, body):
    if not RECORD:
        return
    entry = {
        "method": request.method,
        "path": request.raw_path,
        "headers": [[k.decode("latin-1"), v.decode("latin-1")] for k, v in request.raw_headers],
    }
    peer = request.transport.get_extra_info("peername") if request.transport else None
    if peer:
        entry["peer_port"] = peer[1]
    try:
        entry["body"] = body.decode("utf-8")
    except UnicodeDecodeError:
        entry["body"] = body.decode("latin-1")
        entry["body_b64"] = base64.b64encode(body).decode()
    with open(RECORD, "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")
        f.flush()


def json_response(obj, status=200):
    return web.Response(status=status, text=json.dumps(obj), content_type="application/json")


def start_page(b):
    resp = web.Response(
        text='<!DOCTYPE html><html><head><meta name="csrf" content="%s"><title>Trade</title></head>'
        "<body><script>window.csrf='%s';</script></body></html>" % (b.get("csrf", ""), b.get("csrf", "")),
        content_type="text/html",
    )
    for name, value in b.get("cookies", {}).items():
        resp.set_cookie(name, value, path="/", httponly=True)
    return resp


def login(b, body):
    try:
        creds = json.loads(body)
    except ValueError:
        return json_response({"error": "bad json"}, 400)
    ok = creds.get("username") == b.get("username") and creds.get("password") == b.get("password")
    resp = json_response({"loginInfoTO": {"successful": ok, "message": None if ok else "Invalid credentials"}})
    if ok:
        for name, value in b.get("login_cookies", {}).items():
            resp.set_cookie(name, value, path="/", httponly=True)
    return resp


def place_order(body):
    try:
        order = json.loads(body)
    except ValueError:
        return json_response({"error": "bad json"}, 400)
    account = order.get("accountId") or STATE.current
    oid = next(STATE.next_order)
    qty = order.get("quantity", 0)
    leg = (order.get("legs") or [{}])[0]
    entry = {
        "account": account,
        "orderId": oid,
        "orderCode": "OC%d" % oid,
        "orderChainId": oid,
        "version": 1,
        "type": order.get("orderType"),
        "instrument": leg.get("symbol"),
        "status": "WORKING",
        "finalStatus": False,
        "side": order.get("orderSide"),
        "tif": order.get("timeInForce"),
        "quantity": abs(qty) if isinstance(qty, (int, float)) else qty,
        "limitPrice": order.get("limitPrice"),
        "filledQuantity": 0,
        "remainingQuantity": abs(qty) if isinstance(qty, (int, float)) else None,
        "createdTime": now_ms(),
        "modifiedTime": now_ms(),
        "legs": [{"instrument": leg.get("symbol"), "positionEffect": leg.get("positionEffect"), "legRatio": 1}],
    }
    if order.get("orderType") == "MARKET":
        entry["status"] = "FILLED"
        entry["finalStatus"] = True
        entry["filledQuantity"] = entry["quantity"]
        entry["remainingQuantity"] = 0
        q = STATE.quotes.get(leg.get("symbol"), {})
        entry["averagePrice"] = q.get("ask" if order.get("orderSide") == "BUY" else "bid", 100.0)
    STATE.orders.setdefault(account, []).append(entry)
    STATE.push_orders(account)
    if entry["status"] == "FILLED":
        fill_position(account, leg.get("symbol"), qty if isinstance(qty, (int, float)) else 0, entry["averagePrice"])
    return json_response({"orderId": oid, "requestId": order.get("requestId")})


def fill_position(account, symbol, signed_qty, price):
    positions = STATE.positions.setdefault(account, [])
    for p in positions:
        if p.get("symbol") == symbol:
            p["quantity"] = p.get("quantity", 0) + signed_qty
            p["modifiedTime"] = now_ms()
            if p["quantity"] == 0:
                positions.remove(p)
            break
    else:
        code = "%s-%d" % (symbol, next(STATE.next_order))
        positions.append({"uid": code, "accountId": account, "symbol": symbol, "quantity": signed_qty,
                          "positionKey": {"instrumentId": 42, "positionCode": code},
                          "cost": price * signed_qty, "openCost": price * signed_qty, "time": now_ms(),
                          "modifiedTime": now_ms()})
    STATE.push_positions(account)


def cancel_order(query):
    account = query.get("accountId", "")
    chain = query.get("orderChainId", "")
    for o in STATE.orders.get(account, []):
        if str(o.get("orderChainId")) == chain and not o.get("finalStatus"):
            o["status"] = "CANCELED"
            o["finalStatus"] = True
            o["version"] = o.get("version", 1) + 1
            o["modifiedTime"] = now_ms()
            STATE.push_orders(account)
            return json_response({})
    return json_response({"message": "Order not found"}, 404)


def close_position(body):
    try:
        req = json.loads(body)
    except ValueError:
        return json_response({"error": "bad json"}, 400)
    key = req.get("positionKey", {})
    account = key.get("accountId") or STATE.current
    before = STATE.positions.get(account, [])
    after = [p for p in before if p.get("positionKey", {}).get("positionCode") != key.get("positionCode")]
    STATE.positions[account] = after
    STATE.push_positions(account)
    return json_response({"requestId": req.get("requestId")})


def switch(b, query):
    target = query.get("accountId", "")
    if STATE.account(target) is None:
        return json_response({"message": "Unknown account %s" % target}, 403)
    if not b.get("switch_ignored"):
        STATE.current = target
        STATE.push({"type": "ACCOUNT_SWITCHED", "accountId": target, "body": {"accountId": target}})
        # The platform follows a switch with the new account's lists and metrics.
        STATE.push_positions(target)
        STATE.push_orders(target)
        metrics = STATE.metrics_envelope(target)
        if metrics is not None:
            STATE.push(metrics)
    return json_response({})


def short_locate(kind, query):
    if kind == "issue":
        lid = "SL%d" % next(STATE.next_order)
        STATE.locates[lid] = query
        STATE.push({"type": "SHORT_LOCATE_QUOTE", "accountId": query.get("accountId", ""),
                    "body": {"id": lid, "symbol": query.get("symbol", ""),
                             "quantity": int(query.get("quantity", "0") or 0), "status": "QUOTED",
                             "availableQuantity": int(query.get("quantity", "0") or 0), "ratePerShare": 0.01,
                             "totalCost": 0.01 * int(query.get("quantity", "0") or 0),
                             "expiresAt": "2030-01-01T00:00:00Z"}})
        return json_response({"status": "OK", "id": lid})
    return json_response({"status": "OK"})


def default_answer(b, method, path, query, body):
    if method == "GET" and path in ("", "/"):
        return start_page(b)
    if method == "POST" and path == "/api/auth/login":
        return login(b, body)
    if method == "POST" and path == "/api/accounts/switch":
        return switch(b, query)
    if method == "POST" and path == "/api/prospectiveMetrics/orders/single":
        return json_response({"resultingBP": 99000.125, "estimatedBPEffect": -1000.5,
                              "metrics": {"potentialDayTrader": False}})
    if method == "POST" and path == "/api/orders/single":
        return place_order(body)
    if method == "DELETE" and path == "/api/orders/cancel":
        return cancel_order(query)
    if method == "POST" and path == "/api/positions/close":
        return close_position(body)
    if method == "PUT" and path in ("/api/instruments/subscribeInstrumentSymbols", "/api/marketdata",
                                    "/api/marketdepth", "/api/timeandsale", "/api/users/settings"):
        return json_response({})
    if method == "POST" and path == "/api/orders/historyToOrders":
        return json_response({})
    if method == "GET" and path == "/api/suggest/multiasset":
        text = query.get("text", "")
        return json_response({"root": {"suggests": [
            {"id": 42, "name": text.upper(), "description": text.upper() + " Inc.", "type": "STOCK",
             "exchange": "NASDAQ", "tickSize": 0.01}]}})
    if method == "GET" and path == "/api/instruments/info":
        sym = query.get("symbol", "")
        return json_response({"id": 42, "symbol": sym, "description": sym + " Inc.", "type": "STOCK",
                              "currency": "USD", "precision": 2, "lotSize": 1.0, "open": True})
    if method == "POST" and path.startswith("/api/shortlocate/"):
        return short_locate(path.rsplit("/", 1)[1], query)
    return json_response({"message": "no such endpoint"}, 404)


def strip_prefix(path):
    # A base URL may carry a path ("https://host/dx"): the endpoints live below it.
    for marker in ("/api/", "/client/"):
        i = path.find(marker)
        if i > 0:
            return path[i:]
    return path


async def handle(request):
    body = await request.read()
    record(request, body)
    b = STATE.behaviour
    path = strip_prefix(request.path)
    prefix = b.get("prefix", "")
    if path.startswith(prefix) and prefix:
        path = path[len(prefix):] or "/"
    query = {k: v for k, v in urllib.parse.parse_qsl(request.query_string, keep_blank_values=True)}
    key = "%s %s" % (request.method, path)
    route = b.get("routes", {}).get(key)
    if isinstance(route, list):
        n = STATE.route_hits.get(key, 0)
        STATE.route_hits[key] = n + 1
        route = route[n] if n < len(route) else None
    if route and route.get("delay"):
        await asyncio.sleep(route["delay"])
    worked = None
    if route and route.get("work"):
        worked = default_answer(b, request.method, path, query, body.decode("utf-8", "replace"))
    if route and route.get("drop"):
        # The connection ends without an answer (a platform restarting under the request).
        request.transport.abort()
        raise asyncio.CancelledError()
    if route and "status" in route:
        resp = web.Response(status=route["status"], text=route.get("body", ""),
                            content_type=route.get("content_type", "application/json"))
        for name, value in route.get("headers", []):
            value = value.replace("{port}", str(PORT))
            if name.lower() == "location":
                resp.headers[name] = value
            else:
                resp.headers.add(name, value)
        if "body_hex" in route:  # bytes that need not be text
            resp.body = bytes.fromhex(route["body_hex"])
        if route.get("gzip"):
            resp.body = gzip.compress(route.get("body", "").encode())
            resp.headers["Content-Encoding"] = "gzip"
        return resp
    if worked is not None:  # the work is done once, and its own answer given
        return worked
    return default_answer(b, request.method, path, query, body.decode("utf-8", "replace"))


def make_tls(dirname):
    import ssl

    os.makedirs(dirname, exist_ok=True)
    ca_key, ca_pem = os.path.join(dirname, "ca.key"), os.path.join(dirname, "ca.pem")
    key, csr, crt = (os.path.join(dirname, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(dirname, "san.ext")
    run = lambda *a: subprocess.run(a, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("openssl", "req", "-x509", *ec, "-keyout", ca_key, "-out", ca_pem, "-days", "2", "-subj",
        "/CN=kelvix test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
        "keyUsage=critical,keyCertSign,cRLSign")
    run("openssl", "req", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial", "-out", crt,
        "-days", "2", "-extfile", ext)
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(crt, key)
    return ctx, ca_pem


async def watch_stdin(stop):
    loop = asyncio.get_running_loop()
    try:
        await loop.run_in_executor(None, sys.stdin.buffer.read)
    except Exception:
        pass
    stop.set()


async def main():
    global STATE, RECORD, PORT
    ap = argparse.ArgumentParser()
    ap.add_argument("--tls")
    ap.add_argument("--record")
    ap.add_argument("--behaviour")
    ap.add_argument("--lifetime", type=float, default=60.0)
    ap.add_argument("--demo", action="store_true")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args()
    behaviour = {}
    if args.behaviour:
        with open(args.behaviour, encoding="utf-8") as f:
            behaviour = json.load(f)
    STATE = State(behaviour)
    RECORD = args.record

    app = web.Application(client_max_size=64 * 1024 * 1024)
    if os.path.exists(os.path.join(HERE, "push.py")):
        sys.path.insert(0, HERE)
        import push  # noqa: E402  (written beside this file)

        push.register(app, STATE)
    if args.demo:
        sys.path.insert(0, HERE)
        import demo  # noqa: E402

        demo.setup(app, STATE)
    app.router.add_route("*", "/{tail:.*}", handle)

    ssl_ctx = None
    if args.tls:
        ssl_ctx, ca = make_tls(args.tls)
        print("CA %s" % ca, flush=True)
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    import socket

    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((args.host, args.port))
    site = web.SockSite(runner, sock, ssl_context=ssl_ctx)
    await site.start()
    PORT = sock.getsockname()[1]
    print("PORT %d" % PORT, flush=True)

    stop = asyncio.Event()
    asyncio.ensure_future(watch_stdin(stop))
    try:
        await asyncio.wait_for(stop.wait(), timeout=args.lifetime)
    except asyncio.TimeoutError:
        pass
    await runner.cleanup()


if __name__ == "__main__":
    random.seed()
    asyncio.run(main())
    os._exit(0)  # the stdin reader thread would otherwise keep the process alive
