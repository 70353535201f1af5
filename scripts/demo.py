"""The main job against the bundled local services: a data-client session,
the trade calendar and a financial factor."""

import json
import sys

from velkor.data import data_api

SECRETS = ("token",)


def masked(headers):
    return {k: (v[:4] + "…" if k in SECRETS and isinstance(v, str) else v) for k, v in headers.items()}


def main(services_file):
    services = json.load(open(services_file))
    data_api.init(
        {
            "gateway_url": services["gateway"],
            "data_url": services["data_service"],
            "strategy_url": services["strategy_service"],
            "username": "demo",
            "password": "demo-password",
        },
        log_level="INFO",
    )
    print("logged in to", services["gateway"], "as user", data_api.user_id)
    print("session headers:")
    for name, value in masked(data_api._headers).items():
        print(f"  {name}: {value}")

    days = data_api.get_trading_dates("2024-02-01", "2024-02-29")
    print(f"trading days of February 2024 ({len(days)}):")
    print("  " + " ".join(day.strftime("%d") for day in days))
    print("trading day before 2024-02-19:", data_api.get_prev_trade_date("2024-02-19"))

    eps = data_api.get_factor("600000,000001", "basic_eps", start_date="2023-01-01")
    print("basic_eps since 2023 (rows in the order the files arrived):")
    print(eps.to_string())


if __name__ == "__main__":
    main(sys.argv[1])
