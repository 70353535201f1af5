"""Helpers shared by the tests. Standard library only: the child processes
some tests start import it too."""

import os
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class Python:
    """Fresh interpreters running code, in the repository with the current
    environment; `env` adds variables, `options` go before -c, `args` after
    the code (sys.argv[1:])."""

    def __call__(self, code, timeout=30, env=None, prefix=(), options=(), args=()):
        """Runs code to its end; returns the completed process. `prefix` goes
        before the interpreter (a wrapper command)."""
        return subprocess.run(
            [*prefix, sys.executable, *options, "-c", code, *args],
            capture_output=True,
            text=True,
            timeout=timeout,
            cwd=REPO,
            env={**os.environ, **(env or {})},
        )

    def start(self, code, env=None, options=(), args=(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, **popen):
        """Starts code and returns the running process, its output in text
        pipes; the caller reads it and ends it."""
        return subprocess.Popen(
            [sys.executable, *options, "-c", code, *args],
            stdout=stdout,
            stderr=stderr,
            text=True,
            cwd=REPO,
            env={**os.environ, **(env or {})},
            **popen,
        )


run_python = Python()


def wait_for(predicate, timeout=5.0, cond=None):
    """Whether predicate() holds within timeout seconds. With cond, a
    threading.Condition notified when what predicate reads changes, it is
    tested under cond at each notification instead of polled."""
    if cond is not None:
        with cond:
            return cond.wait_for(predicate, timeout)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.005)
    return predicate()


def log_lines(name, level=None, *, skip=(), with_level=False):
    """A function lines(caplog, level=level): the messages logger `name` left
    in caplog, oldest first; only those at `level` if one is given, none
    whose text is in `skip`; (levelno, message) pairs with with_level."""

    def lines(caplog, level=level):
        return [(r.levelno, r.getMessage()) if with_level else r.getMessage() for r in caplog.records
                if r.name == name and (level is None or r.levelno == level) and r.getMessage() not in skip]

    return lines


def read_head(sock, data=b""):
    """Reads from sock until the blank line that ends an HTTP head, `data`
    being what was read before; returns (head, the bytes after it), or None
    if the peer closed first."""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    return head, rest
