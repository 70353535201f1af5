"""The strategy service: strategy tasks, per-task books of positions,
trades, orders and capital, their updates, and the master's process and
worker tables. Tests change the tables on the returned object."""

from __future__ import annotations

import time
from typing import Any

from .messages import RecordedRequest, Reply
from .server import FakeService

TASKS = [
    {"tid": "1", "name": "alpha", "strategy_name": "动量", "state": 0, "mode": "production",
     "account": {"account_id": "1002", "name": "演示账户"}, "user_global_var_input": {"window": 20}},
    {"tid": "2", "name": "beta", "strategy_name": "均值回归", "state": 1, "mode": "production",
     "account": {"account_id": "2002"}, "user_global_var_input": None},
    {"tid": "3", "name": "gamma", "strategy_name": "网格", "state": 2, "mode": "simulation", "account": None,
     "user_global_var_input": "{}"},
]


def position_rows(trade_date: str = "20240105") -> list[dict]:
    return [
        {"code": "600000", "trade_date": trade_date, "exchange": "SH", "total": 3000, "closable": 3000,
         "market_value": 21360.0, "frozen": 0, "price": 7.12, "strategy": "alpha"},
        {"code": "000001", "trade_date": trade_date, "exchange": "SZ", "total": 2000, "closable": 1000,
         "market_value": 20960.0, "frozen": 1000, "price": 10.48},
    ]


def trade_rows(n: int = 3, trade_date: str = "20240105") -> list[dict]:
    rows = []
    for i in range(n):
        price = round(7.0 + (i % 50) / 100, 2)
        rows.append({
            "code": "600000" if i % 2 == 0 else "000001", "create_time": f"{trade_date} 09:3{i % 10}:00",
            "fill_time": f"{trade_date} 09:3{i % 10}:01", "exchange": "SH" if i % 2 == 0 else "SZ",
            "fill_amount": price * 100, "clear_amount": round(price * 100 + 5.1, 2), "fill_exchange_id": f"F{i:08d}",
            "fill_price": price, "fill_quantity": 100, "fill_status": 1, "order_exchange_id": f"E{i:08d}",
            "order_original_id": 1000 + i, "order_side": 1 + i % 2, "quantity": 100, "trade_date": trade_date,
            "account_no": "1002", "note": "备注, \"引号\"" if i == 1 else None})
    return rows


def order_rows(trade_date: str = "20240105") -> list[dict]:
    return [
        {"order_exchange_id": "E00000000", "code": "600000", "price": 7.0, "quantity": 100, "status": "已成"},
        {"order_exchange_id": "E00000001", "code": "000001", "quantity": 200, "status": "已报", "extra": [1, 2]},
    ]


def capital(trade_date: str = "20240105") -> dict:
    return {"tid": "1", "balance": 1000000.0, "available": 957680.0, "market_value": 42320.0, "trade_date": trade_date}


def process_text(entries: dict[Any, str]) -> str:
    """The master's process table as it prints: descriptions between angle brackets, not quoted."""
    return "{" + ", ".join(f"{key!r}: <{description}>" for key, description in entries.items()) + "}"


class StrategyBooks:
    """Tables behind the fake strategy service. `books[tid]` maps "position",
    "trades", "orders" to row lists and "capital" to a mapping (or None)."""

    def __init__(self, service: FakeService):
        self.service = service
        self.tasks: list[dict] = [dict(t) for t in TASKS]
        self.books: dict[str, dict[str, Any]] = {
            "1": {"position": position_rows(), "trades": trade_rows(), "orders": order_rows(), "capital": capital()},
            "2": {"position": [], "trades": [], "orders": [], "capital": None},
        }
        now = time.time()
        self.process: Any = process_text({
            "1": "SpawnProcess name='SpawnProcess-1' pid=4101 parent=4000 started daemon",
            "9": "SpawnProcess name='SpawnProcess-9' pid=4109 parent=4000 stopped",
        })
        self.workers: dict[str, dict] = {
            "1": {"update_time": now, "worker_url": "http://127.0.0.1:7101", "pid": 4101},
            "9": {"update_time": now, "worker_url": "http://127.0.0.1:7109", "pid": 5109},
        }
        self.positions_updated: dict[str, Any] = {}
        self.capital_updated: dict[str, Any] = {}

    def _tasks(self, request: RecordedRequest) -> Reply:
        mode = dict(request.query_params()).get("mode")
        return Reply(body={"code": 200, "message": "success",
                           "data": [t for t in self.tasks if t.get("mode") == mode]})

    def _production(self, request: RecordedRequest) -> Reply:
        parts = request.path.split("/")[2:]  # after "/production"
        if len(parts) == 2 and parts[0] == "capital":
            book = self.books.get(parts[1])
            if book is None:
                return Reply(body={"code": 404, "message": f"任务{parts[1]}不存在"})
            return Reply(body={"code": 200, "message": "success", "data": {"task": book["capital"]}})
        if len(parts) != 2 or parts[1] not in ("position", "trades", "orders"):
            return Reply(status=404, body={"code": 404, "message": "no such book"})
        book = self.books.get(parts[0])
        if book is None:
            return Reply(body={"code": 404, "message": f"任务{parts[0]}不存在"})
        rows = book[parts[1]]
        return Reply(body={"code": 200, "message": "success", "total": len(rows), parts[1]: rows})

    def _update(self, table: dict, key: str):
        def handle(request: RecordedRequest) -> Reply:
            tid = request.path.rsplit("/", 1)[-1]
            if tid not in self.books:
                return Reply(body={"code": 404, "message": f"任务{tid}不存在"})
            table[tid] = request.json()[key]
            return Reply(body={"code": 200, "message": "success"})
        return handle

    def install(self) -> "StrategyBooks":
        s = self.service
        s.route("GET", "/task", self._tasks)
        s.route("GET", "/production/*", self._production)
        s.route("POST", "/position/update/*", self._update(self.positions_updated, "init_position"))
        s.route("POST", "/capital/update/*", self._update(self.capital_updated, "init_balance"))
        s.route("GET", "/master/process", lambda r: Reply(body={"code": 200, "process": self.process}))
        s.route("GET", "/master/workers", lambda r: Reply(body={"code": 200, "workers": self.workers}))
        return self


def install_strategy_service(service: FakeService) -> StrategyBooks:
    return StrategyBooks(service).install()
