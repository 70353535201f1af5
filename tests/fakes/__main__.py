"""Run the fake gateway, data service and strategy service for the demo.

    python -m tests.fakes --port-file /tmp/fakes.json [--https] [--feed-interval SECONDS]

Writes {"gateway", "gateway_ws", "data_service", "strategy_service",
"ca_file", "pid"} as JSON to the port file once all are listening, and
removes it on SIGTERM/SIGINT. With --https, point SSL_CERT_FILE at ca_file.
The gateway pushes stock snapshots to market-data subscribers every
--feed-interval seconds (default 0.5).
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import signal
import sys
import tempfile
import threading
from pathlib import Path

from . import canned
from .strategy import install_strategy_service
from .feed import SnapshotFeed
from .pki import TestPKI
from .server import FakeService


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m tests.fakes", description=__doc__.splitlines()[0])
    parser.add_argument("--port-file", required=True, type=Path, help="where to write the services' URLs as JSON")
    parser.add_argument("--https", action="store_true", help="serve HTTPS/WSS with a throwaway CA")
    parser.add_argument("--feed-interval", type=float, default=0.5, help="seconds between snapshot rounds")
    args = parser.parse_args(argv)

    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())

    pki = None
    if args.https:
        pki = TestPKI(tempfile.mkdtemp(prefix="velkor-fakes-pki-"))
    tls = pki.server_context("trusted") if pki else None

    services = {
        "gateway": FakeService("gateway", tls=tls),
        "data_service": FakeService("data_service", tls=tls, ws_path=None),
        "strategy_service": FakeService("strategy_service", tls=tls, ws_path=None),
    }
    canned.install_gateway(services["gateway"])
    canned.install_data_service(services["data_service"])
    install_strategy_service(services["strategy_service"])
    feed = SnapshotFeed(services["gateway"], args.feed_interval)
    try:
        for service in services.values():
            service.start()
        feed.start()
        info = {name: service.url for name, service in services.items()}
        info["gateway_ws"] = services["gateway"].ws_url
        info["ca_file"] = str(pki.ca_file) if pki else None
        info["pid"] = os.getpid()
        # Written whole then renamed, so a reader never sees a partial file.
        tmp = args.port_file.with_name(args.port_file.name + ".tmp")
        tmp.write_text(json.dumps(info, indent=2) + "\n")
        tmp.replace(args.port_file)
        print(json.dumps(info), flush=True)
        while not stop.wait(0.5):
            pass
    finally:
        feed.stop()
        for service in services.values():
            service.stop()
        args.port_file.unlink(missing_ok=True)
        if pki:
            shutil.rmtree(pki.directory, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
