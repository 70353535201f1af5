import logging
import signal

import pytest

from tests.helpers import run_python

pytest_plugins = ["tests.fakes.fixtures"]

# Started as a background job, the suite inherits SIGINT ignored, and with it
# every process it starts: the tests of Ctrl-C need it delivered.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.fixture
def python():
    return run_python


@pytest.fixture
def data_api(gateway):
    """Makes DataApi sessions logged in to the fake gateway:
    data_api(user_id, log_level, clear, **config). The gateway's login answers
    token "tk" and `user_id` (None: the caller routed the login itself);
    `config` adds keys to the gateway's url (data_url, strategy_url, username...).
    With clear, the gateway forgets the login's requests, and the process-wide
    caches are emptied after the login and again at the end of the test."""
    import velkor.data as vd

    cleared = False

    def make(user_id=None, log_level=logging.DEBUG, clear=False, **config):
        nonlocal cleared
        if user_id is not None:
            gateway.route("POST", "/api/user/token/", body={"token": "tk", "userId": user_id})
        session = vd.DataApi()
        session.init({"gateway_url": gateway.url, **config}, log_level=log_level)
        if clear:
            gateway.clear()
            vd._clear_caches()
            cleared = True
        return session

    yield make
    if cleared:
        vd._clear_caches()
