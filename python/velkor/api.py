"""Functions the package offers to strategies: ``from velkor.api import *``."""

import threading

__all__ = []

_lock = threading.Lock()


def register_api(name, function):
    """Publishes ``function`` as ``velkor.api.<name>`` and in the star import."""
    if not isinstance(name, str) or not name.isidentifier():
        raise ValueError(f"api name must be an identifier, got {name!r}")
    if not callable(function):
        raise TypeError(f"api {name!r} must be callable, got {type(function).__name__}")
    with _lock:
        globals()[name] = function
        if name not in __all__:
            __all__.append(name)
    return function
