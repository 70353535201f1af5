"""pytest fixtures for the fake services; load with
``pytest_plugins = ["tests.fakes.fixtures"]`` in the top-level conftest.

Service fixtures share the ``scheme`` parameter, so a test using several of
them runs once over HTTP and once over HTTPS rather than for every mix. Pin a
scheme with ``@pytest.mark.parametrize("scheme", ["https"])``.
"""

from __future__ import annotations

import pytest

from .pki import TestPKI
from .server import FakeService
from .strategy import StrategyBooks, install_strategy_service


@pytest.fixture(scope="session", autouse=True)
def pki(tmp_path_factory):
    # Installed for the whole run, before any client exists: a client may
    # load its trust store once and keep it.
    authority = TestPKI(tmp_path_factory.mktemp("pki"))
    saved = authority.install()
    yield authority
    TestPKI.restore(saved)


@pytest.fixture(params=["http", "https"])
def scheme(request) -> str:
    return request.param


def _service(name: str, scheme: str, pki: TestPKI, ws_path: str | None) -> FakeService:
    tls = pki.server_context("trusted") if scheme == "https" else None
    return FakeService(name, tls=tls, ws_path=ws_path)


@pytest.fixture
def gateway(scheme, pki):
    with _service("gateway", scheme, pki, "/ws") as service:
        yield service


@pytest.fixture
def data_service(scheme, pki):
    with _service("data_service", scheme, pki, None) as service:
        yield service


@pytest.fixture
def strategy_service(scheme, pki):
    with _service("strategy_service", scheme, pki, None) as service:
        yield service


@pytest.fixture
def books(strategy_service) -> StrategyBooks:
    """The strategy service's tables, served by `strategy_service`; tests change them."""
    return install_strategy_service(strategy_service)
