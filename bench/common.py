"""Helpers for benchmarks: local fakes and side-by-side timing."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def rss_kib():
    """Resident set size of this process, in KiB."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def best_of(fn, repeat=5, number=1):
    """Best wall time and its CPU time over `repeat` runs of `number` calls."""
    best = None
    for _ in range(repeat):
        wall0, cpu0 = time.perf_counter(), time.process_time()
        for _ in range(number):
            fn()
        wall, cpu = (time.perf_counter() - wall0) / number, (time.process_time() - cpu0) / number
        if best is None or wall < best[0]:
            best = (wall, cpu)
    return best


def report(title, ours, theirs, label_ours="velkor", label_theirs="baseline"):
    print(f"{title}")
    print(f"  {label_ours:<28} wall {ours[0] * 1e3:9.2f} ms   cpu {ours[1] * 1e3:9.2f} ms")
    print(f"  {label_theirs:<28} wall {theirs[0] * 1e3:9.2f} ms   cpu {theirs[1] * 1e3:9.2f} ms")
    print(f"  ratio (baseline / velkor): wall {theirs[0] / ours[0]:.2f}x   cpu {theirs[1] / max(ours[1], 1e-9):.2f}x")


def _serve(routes, tls_kind, ca_dir, queue, stop):
    from tests.fakes import FakeService, Reply, TestPKI

    tls = None
    if tls_kind:
        pki = TestPKI(ca_dir)
        tls = pki.server_context(tls_kind)
    with FakeService("bench", tls=tls) as service:
        for method, path, body, delay in routes:
            service.route(method, path, Reply(body=body, delay=delay, content_type="application/json"))
        queue.put((service.url, str(pki.ca_file) if tls_kind else None))
        stop.wait()


class RemoteFake:
    """A fake service in its own process, so that serving costs the measured process nothing.

    routes: (method, path, body bytes, delay seconds). With https=True it serves
    HTTPS and points SSL_CERT_FILE (and REQUESTS_CA_BUNDLE) at its CA.
    """

    def __init__(self, routes, https=False):
        import multiprocessing
        import tempfile

        ctx = multiprocessing.get_context("spawn")
        self._queue, self._stop = ctx.Queue(), ctx.Event()
        self._dir = tempfile.mkdtemp(prefix="velkor-bench-")
        self._proc = ctx.Process(target=_serve, args=(routes, "trusted" if https else None, self._dir, self._queue,
                                                      self._stop), daemon=True)
        self._https = https

    def __enter__(self):
        self._proc.start()
        self.url, ca_file = self._queue.get(timeout=60)
        if ca_file:
            os.environ["SSL_CERT_FILE"] = os.environ["REQUESTS_CA_BUNDLE"] = ca_file
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._proc.join(10)
