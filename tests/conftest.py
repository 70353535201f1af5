import os
import subprocess
import sys

import pytest

pytest_plugins = ["tests.fakes.fixtures"]

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run_python(code, timeout=30, env=None, prefix=()):
    """Runs code in a fresh interpreter; returns the completed process."""
    return subprocess.run(
        [*prefix, sys.executable, "-c", code],
        capture_output=True,
        text=True,
        timeout=timeout,
        cwd=REPO,
        env={**os.environ, **(env or {})},
    )


@pytest.fixture
def python():
    return run_python
