import pytest

from tests.helpers import run_python

pytest_plugins = ["tests.fakes.fixtures"]


@pytest.fixture
def python():
    return run_python

