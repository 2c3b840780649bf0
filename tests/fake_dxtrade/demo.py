"""The demo platform: server.py --demo adds a paper account with positions, working orders and
quotes that move twice a second, so the terminal shows a live session with no broker account.

Market orders fill at the current quote and move the position; limit orders stay working until
cancelled; closing a position removes it; an account switch brings that account's lists and
metrics (all in server.py)."""

import asyncio
import random
import time

SYMBOLS = {"AAPL": 187.40, "MSFT": 411.20, "NVDA": 121.85, "TSLA": 248.10, "SPY": 560.35}


def now_ms():
    return int(time.time() * 1000)


def setup(app, state):
    account = "DEMO-PAPER-1"
    state.accounts = [{"id": account, "accountCode": "DEMO1", "paperMoney": True, "currency": "USD",
                       "cashType": "MARGIN", "tradeAssetTypes": ["STOCK", "ETF"]},
                      {"id": "DEMO-PAPER-2", "accountCode": "DEMO2", "paperMoney": True, "currency": "USD",
                       "cashType": "CASH", "tradeAssetTypes": ["STOCK"]}]
    state.current = account
    b = state.behaviour
    # More accounts (a live one) with their own lists, for a test that moves the session there.
    state.accounts += b.get("extra_accounts", [])
    b.setdefault("username", "demo")
    b.setdefault("password", "demo")
    b.setdefault("csrf", "demo-csrf-token")
    b.setdefault("cookies", {"JSESSIONID": "demo-session"})
    b.setdefault("metrics", {"equity": 100000.0, "availableFunds": 81234.5, "openPl": 312.4,
                             "stockBuyingPower": 324938.0, "dayClosedPl": 55.0, "dayNetPl": 367.4,
                             "dayOpenPl": 312.4, "initialMargin": 18765.5, "maintenanceMargin": 9382.75,
                             "netLiquidation": 100312.4, "cashWithoutLoan": 81234.5, "settledFunds": 81234.5})
    b.setdefault("account_metrics", {"DEMO-PAPER-2": {
        "equity": 25000.0, "availableFunds": 19400.0, "openPl": 3.5, "stockBuyingPower": 19400.0,
        "dayClosedPl": 0.0, "dayNetPl": 3.5, "dayOpenPl": 3.5, "initialMargin": 0.0, "maintenanceMargin": 0.0,
        "netLiquidation": 25003.5, "cashWithoutLoan": 19400.0, "settledFunds": 19400.0}})
    for sym, px in SYMBOLS.items():
        state.quotes[sym] = {"bid": round(px - 0.01, 2), "ask": round(px + 0.01, 2), "last": px}
    state.positions[account] = [
        {"uid": "P-AAPL", "accountId": account, "symbol": "AAPL", "quantity": 100,
         "positionKey": {"instrumentId": 1, "positionCode": "P-AAPL"}, "cost": 18500.0, "openCost": 18500.0,
         "time": now_ms(), "modifiedTime": now_ms()},
        {"uid": "P-MSFT", "accountId": account, "symbol": "MSFT", "quantity": -20,
         "positionKey": {"instrumentId": 2, "positionCode": "P-MSFT"}, "cost": -8300.0, "openCost": -8300.0,
         "time": now_ms(), "modifiedTime": now_ms()},
    ]
    state.positions["DEMO-PAPER-2"] = [
        {"uid": "P-SPY", "accountId": "DEMO-PAPER-2", "symbol": "SPY", "quantity": 10,
         "positionKey": {"instrumentId": 5, "positionCode": "P-SPY"}, "cost": 5600.0, "openCost": 5600.0,
         "time": now_ms(), "modifiedTime": now_ms()},
    ]
    state.orders[account] = [
        {"account": account, "orderId": 900, "orderCode": "OC900", "orderChainId": 900, "version": 1,
         "type": "LIMIT", "instrument": "NVDA", "status": "WORKING", "finalStatus": False, "side": "BUY",
         "tif": "DAY", "quantity": 50, "limitPrice": 118.0, "filledQuantity": 0, "remainingQuantity": 50,
         "createdTime": now_ms(), "modifiedTime": now_ms(),
         "legs": [{"instrument": "NVDA", "positionEffect": "OPENING", "legRatio": 1}]},
    ]

    for acc, positions in b.get("extra_positions", {}).items():
        state.positions[acc] = positions
    for acc, orders in b.get("extra_orders", {}).items():
        state.orders[acc] = orders

    # "still_quotes": the quotes are pushed as usual but keep their first figures, for a test that
    # reads a price off the screen and then expects an order at it.
    still = bool(state.behaviour.get("still_quotes"))

    async def move_quotes():
        while True:
            await asyncio.sleep(0.5)
            body = []
            for sym, q in state.quotes.items():
                if not still:
                    mid = max(1.0, (q["bid"] + q["ask"]) / 2 * (1 + random.gauss(0, 0.0004)))
                    spread = max(0.01, round(mid * 0.0001, 2))
                    q["bid"], q["ask"] = round(mid - spread, 2), round(mid + spread, 2)
                    q["last"] = round(random.choice([q["bid"], q["ask"]]), 2)
                body.append({"symbol": sym, "bid": q["bid"], "ask": q["ask"], "markPrice": q["last"],
                             "date": now_ms()})
            state.push({"type": "QUOTE", "accountId": state.current, "body": body})

    async def start(app):
        app["demo_quotes"] = asyncio.ensure_future(move_quotes())

    async def stop(app):
        app["demo_quotes"].cancel()

    app.on_startup.append(start)
    app.on_cleanup.append(stop)
