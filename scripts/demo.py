"""The main job against the bundled local services: a data-client session."""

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


if __name__ == "__main__":
    main(sys.argv[1])
