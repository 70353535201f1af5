"""The demo, the bundled services and the README's snippets, tried as a new
user tries them: the services as `scripts/demo` starts them, Ctrl-C sent to
the whole process group as a terminal sends it."""

import io
import json
import logging
import os
import re
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pandas as pd
import pytest
import requests

import velkor.data as vd
from tests.fakes import canned

REPO = Path(__file__).resolve().parent.parent
RUN_SECONDS = "2"  # the demo's strategy run, shortened


# -- daily bars of the bundled data service ------------------------------------


@pytest.fixture
def data_api(gateway, data_service):
    canned.install_gateway(gateway)
    canned.install_data_service(data_service)
    session = vd.DataApi()
    session.init({"gateway_url": gateway.url, "data_url": data_service.url, "username": "demo",
                  "password": "demo-password"}, log_level=logging.WARNING)
    return session


FEB_19_TO_23 = [20240219, 20240220, 20240221, 20240222, 20240223]
ALL_DAYS = [int(day.strftime("%Y%m%d")) for day in canned.TRADE_DATES]


@pytest.mark.parametrize("codes, start, end, names, dates", [
    ("600000", None, None, ["600000.SH"], ALL_DAYS),
    ("600000", "2024-02-19", "2024-02-23", ["600000.SH"], FEB_19_TO_23),
    ("000001", "20240219", 20240223, ["000001.SZ"], FEB_19_TO_23),
    (["600000", "000001"], "2024-02-19", "2024-02-23", ["600000.SH", "000001.SZ"], FEB_19_TO_23),
    ("600000.SH,000001.SZ", "2024-02-19", "2024-02-23", ["600000.SH", "000001.SZ"], FEB_19_TO_23),
    ("600000.SSE", "2024-02-19", "2024-02-23", ["600000.SSE"], FEB_19_TO_23),
    ("600000,999999", "2024-02-19", "2024-02-23", ["600000.SH"], FEB_19_TO_23),
], ids=["bare", "bare-dates", "bare-szse", "list", "book-ids", "exchange-key", "unknown-skipped"])
def test_get_price_answers_the_codes_the_package_hands_out(data_api, codes, start, end, names, dates):
    frame = data_api.get_price(codes, start, end)
    assert list(frame.columns) == ["code", "date", "open", "high", "low", "close", "volume"]
    assert list(frame["code"]) == [name for name in names for _ in dates]
    assert list(frame["date"]) == dates * len(names)
    # One security's bars, whatever name it is asked by.
    bars = pd.read_csv(io.StringIO(canned.kline_csv(["600000.SSE"])))
    for name in names:
        if name.startswith("600000"):
            mine = frame[frame["code"] == name].drop(columns="code").reset_index(drop=True)
            same = bars[bars["date"].isin(dates)].drop(columns="code").reset_index(drop=True)
            pd.testing.assert_frame_equal(mine, same)


def test_get_price_of_an_unknown_code_is_empty(data_api):
    frame = data_api.get_price("999999")
    assert frame.empty and list(frame.columns) == ["code", "date", "open", "high", "low", "close", "volume"]


# -- scripts/demo --------------------------------------------------------------


class Run:
    """A command in a process group of its own, its output collected line by
    line (standard error merged) as it comes: unbuffered, as on a terminal,
    so that a step's line shows while the step runs."""

    def __init__(self, args, cwd=REPO, ignore_sigint=False):
        def child_setup():
            if ignore_sigint:  # as for a background job of a script
                signal.signal(signal.SIGINT, signal.SIG_IGN)

        self.proc = subprocess.Popen(args, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                     start_new_session=True, preexec_fn=child_setup,
                                     env={**os.environ, "PYTHONUNBUFFERED": "1"})
        self.lines = []
        self._changed = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self._changed:
                self.lines.append(line)
                self._changed.notify_all()
        with self._changed:
            self._changed.notify_all()

    @property
    def output(self):
        with self._changed:
            return "".join(self.lines)

    def wait_for(self, pattern, timeout=60):
        """The first line matching pattern, once it is there."""
        found = re.compile(pattern)

        def match():
            return next((line for line in self.lines if found.search(line)), None)

        with self._changed:
            ok = self._changed.wait_for(lambda: match() or self.proc.poll() is not None, timeout=timeout)
            line = match()
        assert line, f"no line matching {pattern!r} ({'exited' if ok else 'timed out'}):\n{self.output}"
        return line

    def ctrl_c(self, pid=None):
        """SIGINT to the whole process group, as the terminal sends it, or to one process."""
        if pid is None:
            os.killpg(self.proc.pid, signal.SIGINT)
        else:
            os.kill(pid, signal.SIGINT)

    def finish(self, timeout=60):
        try:
            status = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
            pytest.fail(f"still running after {timeout} s:\n{self.output}")
        self._reader.join(10)
        return status

    def kill(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()


def gone(pid, timeout=10):
    """Whether process pid has ended (and been reaped) within timeout."""
    deadline = time.monotonic() + timeout
    while os.path.exists(f"/proc/{pid}"):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


@pytest.fixture
def demo():
    runs = []

    def start(ignore_sigint=False, strategy=()):
        run = Run([str(REPO / "scripts" / "demo"), "--no-setup", "--seconds", RUN_SECONDS, *map(str, strategy)],
                  ignore_sigint=ignore_sigint)
        runs.append(run)
        return run

    yield start
    for run in runs:
        run.kill()
        # In a session of their own, the services outlive a killed demo.
        found = re.search(r"^bundled services \(pid (\d+)\)", run.output, re.M)
        if found and not gone(int(found.group(1)), timeout=0):
            os.kill(int(found.group(1)), signal.SIGTERM)


def services_pid(run):
    return int(re.search(r"pid (\d+)", run.wait_for(r"^bundled services \(pid \d+\)")).group(1))


# What no report changes any more.
FINAL = {"全部成交", "已撤", "部分成交其余已撤", "废单"}


def book(out):
    """The final order book the demo printed: {client order id: (side, status)}."""
    lines = out.split("\norder book:\n", 1)[1].splitlines()
    rows = [re.match(r"^  (\d+) \d{6} side (\d) qty .*: (\S+)$", line) for line in lines]
    return {row.group(1): (row.group(2), row.group(3)) for row in rows if row}


@pytest.mark.parametrize("sigint", ["default", "ignored"])
def test_demo_runs_and_stops_itself(demo, sigint):
    run = demo(ignore_sigint=sigint == "ignored")
    pid = services_pid(run)
    assert run.finish() == 0, run.output
    out = run.output
    assert "Traceback" not in out and "demo interrupted" not in out and "服务异常" not in out, out
    assert f"stopping the run after {RUN_SECONDS} s (Ctrl-C)" in out
    bars = out.split("daily bars of 600000, 2024-02-19 to 2024-02-23:\n", 1)[1].splitlines()
    assert bars[0].split() == ["code", "date", "open", "high", "low", "close", "volume"]
    assert [row.split()[1:3] for row in bars[1:6]] == [["600000.SH", str(day)] for day in FEB_19_TO_23]
    assert int(re.search(r"^ticks seen by the program: (\d+)$", out, re.M).group(1)) > 0
    assert "\norder book:\n" in out and all(status in FINAL for _, status in book(out).values()), out
    assert "orders still open" not in out
    assert gone(pid)


# Trades for a while at each snapshot, longer than snapshots take to come:
# orders are on their way all the time, when the demo stops the run too.
# Sells stay open at the bundled gateway until they are cancelled, buys are
# filled at once.
BUSY_TRADER = """
import sys, threading, time
from velkor.api import *
from velkor.quote import quote_api

def subscribe():
    while not quote_api._ready:
        time.sleep(0.05)
    for code in ("600000", "000001", "600519"):
        quote_api.subscribe_stock(code)

threading.Thread(target=subscribe, daemon=True).start()

def on_tick_stock(ctx, stock):
    until = time.monotonic() + 0.2
    while time.monotonic() < until:
        for order in (sell(stock.szCode, 100, 10.0), buy(stock.szCode, 100, 10.0)):
            sys.stdout.write(f"placed {order.order_original_id}\\n")  # one write: not split by other threads' lines
        time.sleep(0.02)
"""


def test_demo_settles_the_book_of_a_program_that_trades_until_the_stop(demo, tmp_path):
    strategy = tmp_path / "busy.py"
    strategy.write_text(BUSY_TRADER)
    run = demo(strategy=[strategy])
    assert run.finish() == 0, run.output
    out = run.output
    orders = book(out)
    # Every order the program placed is in the book, each with its final
    # report: buys filled, sells cancelled.
    placed = re.findall(r"placed (\d+)\n", out)
    assert placed and sorted(orders) == sorted(placed), out
    assert {status for side, status in orders.values() if side == "1"} == {"全部成交"}, out
    assert {status for side, status in orders.values() if side == "2"} == {"已撤"}, out
    assert "orders still open" not in out and "Traceback" not in out, out


def services_started_by(run):
    """Pids of the bundled services that the demo's shell has started so far."""
    try:
        pids = children(run.proc.pid)
    except FileNotFoundError:  # the shell has ended
        return []
    return [pid for pid in pids if b"tests.fakes" in Path(f"/proc/{pid}/cmdline").read_bytes()]


@pytest.mark.parametrize("step, run_ended", [
    (None, False),  # start-up: services starting, the interpreter starting
    (r"^logged in to ", False),  # data queries
    (r"^order plan towards ", False),
    (r"^strategy run: ", False),  # the runner connecting its clients
    (r"控制台启动", True),  # the run (its console is up): a Ctrl-C ends it, the clean-up follows
    (r"^ticks seen by the program", None),  # the clean-up, or what is left of it
], ids=["start-up", "data-queries", "order-plan", "strategy-start", "strategy-run", "clean-up"])
def test_ctrl_c_ends_the_demo_quietly(demo, step, run_ended):
    run = demo()
    if step is None:
        time.sleep(0.5)
        pids = services_started_by(run)
    else:
        pids = [services_pid(run)]
        run.wait_for(step)
    run.ctrl_c()
    assert run.finish() == 130, run.output
    out = run.output
    assert "Traceback" not in out and "Error" not in out and "服务异常" not in out, out
    if run_ended is not None:
        assert ("order book:" in out) == run_ended, out
        if run_ended or "bundled services" in out:  # else demo.py may not have started
            assert ("demo interrupted (Ctrl-C)" in out) != run_ended, out
    # The services outlived the demo's last step (no failed request above),
    # and then went.
    assert all(gone(pid) for pid in pids)


# -- the README's snippets -------------------------------------------------------


def readme_blocks():
    """The README's indented code blocks, without their indentation."""
    blocks, current = [], None
    for line in (REPO / "README.md").read_text(encoding="utf-8").splitlines():
        if line.startswith("    ") or (current is not None and not line.strip()):
            current = (current or []) + [line[4:]]
        elif current is not None:
            blocks.append("\n".join(current).strip("\n") + "\n")
            current = None
    if current is not None:
        blocks.append("\n".join(current).strip("\n") + "\n")
    return blocks


def readme_block(marker):
    found = [block for block in readme_blocks() if marker in block]
    assert len(found) == 1, f"expected one README block with {marker!r}, found {len(found)}"
    return found[0]


def children(pid):
    with open(f"/proc/{pid}/task/{pid}/children") as listing:
        return [int(child) for child in listing.read().split()]


class ReadmeRun(Run):
    """The README's driving script and shell lines, run verbatim in a
    directory laid out as a built checkout, with the given strategy program."""

    def __init__(self, directory, program):
        # The top directory of a built checkout, as the README has the user in it.
        (directory / ".venv").symlink_to(sys.prefix)
        (directory / "tests").symlink_to(REPO / "tests")
        (directory / "my_strategy.py").write_text(program, encoding="utf-8")
        (directory / "run.py").write_text(readme_block("strategy_api.init("), encoding="utf-8")
        (directory / "try.sh").write_text(readme_block("-m tests.fakes"), encoding="utf-8")
        self.directory = directory
        super().__init__(["bash", "try.sh"], cwd=directory)

    def ctrl_c_driver(self):
        """Ctrl-C in a terminal reaches the foreground job, run.py, alone."""
        driver_pid, = [pid for pid in children(self.proc.pid)
                       if "run.py" in Path(f"/proc/{pid}/cmdline").read_text()]
        self.ctrl_c(driver_pid)

    def services(self):
        return json.loads((self.directory / "services.json").read_text())

    def assert_clean_end(self):
        assert self.finish() == 0, self.output
        assert "Traceback" not in self.output and "服务异常" not in self.output, self.output
        # The services remove their port file as they stop.
        deadline = time.monotonic() + 10
        while (self.directory / "services.json").exists():
            assert time.monotonic() < deadline, "the bundled services did not stop"
            time.sleep(0.05)


def orders_at_gateway(services):
    """What the bundled gateway holds of every order placed so far, by its
    order look-up (exchange ids are numbered from E000001)."""
    orders = []
    for number in range(1, 10_000):
        reply = requests.get(f"{services['gateway']}/api/counter-cache/query/orders/{canned.ACCOUNT}",
                             json={"exchange_id": f"E{number:06d}"}, verify=services["ca_file"], timeout=5)
        reply.raise_for_status()
        if not reply.json():
            return orders
        orders += reply.json()
    raise AssertionError("the order look-up never ran out")


def test_readme_snippets_receive_ticks_and_buy(tmp_path):
    run = ReadmeRun(tmp_path, readme_block("def on_tick_stock") + "\n" + readme_block("def subscribe"))
    try:
        # One from the driving script's subscription, one from the program's.
        for code in ("600000", "000001"):
            run.wait_for(rf"^tick {code} \d+\.\d+$")
        # The bundled 000001 is priced below the program's threshold, 600000 above it.
        run.wait_for(r"^buy 000001 100 order \d+$")
        orders = orders_at_gateway(run.services())
        run.ctrl_c_driver()
        run.assert_clean_end()
    finally:
        run.kill()
    assert orders and all(order["code"] == "000001" and order["quantity"] == 100 for order in orders), orders
    assert "buy 600000" not in run.output, run.output


def test_readme_driver_ends_quietly_on_ctrl_c_during_init(tmp_path):
    # A program whose top level, which runs inside strategy_api.init, holds
    # init up until the Ctrl-C; the trading client is connected by then.
    program = readme_block("def on_tick_stock") + (
        "\nimport time\nprint('top level', flush=True)\ntime.sleep(60)\n")
    run = ReadmeRun(tmp_path, program)
    try:
        run.wait_for(r"^top level$")
        run.ctrl_c_driver()
        run.assert_clean_end()
    finally:
        run.kill()
    assert not re.search(r"^tick ", run.output, re.M), run.output


# -- scripts/setup: the build is skipped while nothing it reads has changed -----

STAND_IN_PIP = '''#!{python}
"""Stands in for pip in a scratch checkout: records the call, prints what a
verbose build prints, then installs a minimal velkor, or fails when
.venv/fail-build exists. While .venv/hold exists, it waits after its first
step."""
import sys
import sysconfig
import time
from pathlib import Path

venv = Path(sys.prefix)
with open(venv / "pip.log", "a") as log:
    log.write(" ".join(sys.argv[1:]) + "\\n")
print("Processing ./.", flush=True)
print("  [1/2] Building CXX object CMakeFiles/core.dir/src/core.cpp.o", flush=True)
print("  /top/src/core.cpp:1:5: warning: unused parameter [-Wunused-parameter]", flush=True)
deadline = time.monotonic() + 30
while (venv / "hold").exists() and time.monotonic() < deadline:
    time.sleep(0.01)
if (venv / "fail-build").exists():
    print("  FAILED: [code=1] CMakeFiles/core.dir/src/core.cpp.o\\n  /top/src/core.cpp:2:1: error: expected ';'")
    print("  ninja: build stopped: subcommand failed.\\nerror: subprocess-exited-with-error")
    sys.exit("build failed")
print("  [2/2] Linking CXX shared module core.so\\nSuccessfully installed velkor-0.1.0")
site = Path(sysconfig.get_path("purelib"))
(site / "velkor").mkdir(exist_ok=True)
(site / "velkor" / "__init__.py").write_text("")
info = site / "velkor-0.1.0.dist-info"
info.mkdir(exist_ok=True)
(info / "METADATA").write_text("Metadata-Version: 2.1\\nName: velkor\\nVersion: 0.1.0\\n")
(info / "RECORD").write_text("velkor/__init__.py,,0\\nvelkor-0.1.0.dist-info/METADATA,,\\n"
                             "velkor-0.1.0.dist-info/RECORD,,\\n")
'''


class Checkout:
    """A scratch git checkout with the real scripts/setup and stand-in
    sources, whose .venv has a pip that only records its calls and installs
    a minimal velkor: what setup decides is on trial, not the compiler."""

    FILES = {"src/core.cpp": "int f() { return 1; }\n", "proto/velkor/pb/api.proto": 'syntax = "proto3";\n',
             "python/velkor/__init__.py": "", "CMakeLists.txt": "project(velkor)\n",
             "pyproject.toml": "[project]\nname = 'velkor'\n", "scripts/gen_stubs.py": "",
             "README.md": "# velkor\n", "tests/test_x.py": ""}

    def __init__(self, path):
        self.path = path
        for name, text in self.FILES.items():
            self.write(name, text)
        for name in ("scripts/setup", "scripts/demo", "scripts/build_state.py", "requirements-dev.txt", ".gitignore"):
            self.write(name, (REPO / name).read_text())
        (path / "scripts" / "setup").chmod(0o755)
        (path / "scripts" / "demo").chmod(0o755)
        self.git("init", "-q")
        self.commit()
        venv = path / ".venv"
        subprocess.run([getattr(sys, "_base_executable", sys.executable), "-m", "venv", "--without-pip", venv],
                       check=True)
        (venv / ".requirements-dev").write_text((REPO / "requirements-dev.txt").read_text())
        (venv / "bin" / "pip").write_text(STAND_IN_PIP.format(python=venv / "bin" / "python"))
        (venv / "bin" / "pip").chmod(0o755)

    def write(self, name, text):
        (self.path / name).parent.mkdir(parents=True, exist_ok=True)
        (self.path / name).write_text(text)

    def git(self, *args):
        subprocess.run(["git", "-c", "user.name=t", "-c", "user.email=t@t", *args], cwd=self.path, check=True,
                       capture_output=True)

    def commit(self):
        self.git("add", "-A")
        self.git("commit", "-q", "-m", "change")

    def builds(self):
        return (self.path / ".venv" / "pip.log").read_text().splitlines()

    def setup(self, *args, ok=True):
        """setup's build line."""
        done = subprocess.run(["scripts/setup", *args], cwd=self.path, capture_output=True, text=True)
        assert (done.returncode == 0) == ok, done.stdout + done.stderr
        lines = [line for line in done.stdout.splitlines() if line.startswith("setup: build:")]
        assert len(lines) == 1, done.stdout
        return "built" if "compiling" in lines[0] else "skipped" if "up to date" in lines[0] else lines[0]


def installed_velkor(checkout):
    return next((checkout.path / ".venv" / "lib").glob("python*/site-packages/velkor"))


@pytest.mark.parametrize("change, rebuilds", [
    (lambda c: None, False),
    (lambda c: c.write("src/core.cpp", "int f() { return 2; }\n"), True),
    (lambda c: (c.write("src/core.cpp", "int f() { return 2; }\n"), c.git("add", "-A")), True),
    (lambda c: (c.write("CMakeLists.txt", "project(velkor CXX)\n"), c.commit()), True),
    (lambda c: c.write("proto/velkor/pb/new.proto", ""), True),
    (lambda c: (c.path / "python/velkor/__init__.py").unlink(), True),
    (lambda c: c.write("src/core.so", "ignored by git"), False),
    (lambda c: (c.write("README.md", "# changed\n"), c.write("tests/test_x.py", "# changed\n")), False),
    (lambda c: (installed_velkor(c) / "__init__.py").unlink(), True),
    (lambda c: (installed_velkor(c) / "__init__.py").write_text("# replaced\n"), True),
], ids=["nothing", "edited", "staged", "committed", "untracked-file", "deleted-file", "ignored-file",
        "outside-the-build", "installed-file-gone", "installed-file-replaced"])
def test_setup_rebuilds_exactly_when_something_changed(tmp_path, change, rebuilds):
    checkout = Checkout(tmp_path)
    assert checkout.setup() == "built"
    change(checkout)
    assert checkout.setup() == ("built" if rebuilds else "skipped")
    assert checkout.setup() == "skipped"
    assert len(checkout.builds()) == 1 + rebuilds


def test_setup_keeps_a_built_edit_built_once_committed(tmp_path):
    checkout = Checkout(tmp_path)
    checkout.write("src/core.cpp", "int f() { return 2; }\n")
    assert [checkout.setup(), checkout.setup()] == ["built", "skipped"]
    checkout.commit()
    assert checkout.setup() == "skipped"


def test_setup_release_and_sanitizer_builds_replace_each_other(tmp_path):
    checkout = Checkout(tmp_path)
    steps = [checkout.setup(), checkout.setup("--sanitize"), checkout.setup("--sanitize"), checkout.setup(),
             checkout.setup()]
    assert steps == ["built", "built", "skipped", "built", "skipped"]
    assert ["VELKOR_SANITIZE=ON" in call for call in checkout.builds()] == [False, True, False]


def test_setup_builds_again_after_a_failed_build(tmp_path):
    checkout = Checkout(tmp_path)
    assert checkout.setup() == "built"
    checkout.write("src/core.cpp", "int f() { return 2; }\n")
    (tmp_path / ".venv" / "fail-build").touch()
    assert checkout.setup(ok=False) == "built"
    # Back to what the last good build read; the failed one may have left anything behind.
    checkout.write("src/core.cpp", Checkout.FILES["src/core.cpp"])
    (tmp_path / ".venv" / "fail-build").unlink()
    assert [checkout.setup(), checkout.setup()] == ["built", "skipped"]


def test_setup_shows_the_build_steps_as_they_come(tmp_path):
    checkout = Checkout(tmp_path)
    (tmp_path / ".venv" / "hold").touch()
    run = Run(["scripts/setup"], cwd=tmp_path)
    try:
        # Shown while the build still runs: pip holds after its first step.
        run.wait_for(r"^  \[1/2\] compiling src/core\.cpp$", timeout=10)
        (tmp_path / ".venv" / "hold").unlink()
        assert run.finish() == 0, run.output
    finally:
        run.kill()
    shown = run.output.split("setup: build: compiling", 1)[1].splitlines()[1:]
    assert shown == ["  [1/2] compiling src/core.cpp",
                     "  /top/src/core.cpp:1:5: warning: unused parameter [-Wunused-parameter]",
                     "  [2/2] Linking CXX shared module core.so"], run.output
    # The rest of pip's output is kept in the log.
    assert "Successfully installed velkor" in (tmp_path / "build" / "setup-release.log").read_text()
    assert checkout.builds() and all(call.startswith("install -v ") for call in checkout.builds())


def test_setup_shows_what_a_failed_build_said(tmp_path):
    checkout = Checkout(tmp_path)
    (tmp_path / ".venv" / "fail-build").touch()
    done = subprocess.run(["scripts/setup"], cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 1, done.stdout + done.stderr
    assert "  /top/src/core.cpp:2:1: error: expected ';'" in done.stdout.splitlines()
    # From the failed step on, after the line that names the log.
    failed = done.stderr.split("setup: build: failed (the whole output: build/setup-release.log)\n", 1)[1]
    assert failed.startswith("  FAILED: [code=1] CMakeFiles/core.dir/src/core.cpp.o\n"), done.stderr
    assert "error: expected ';'" in failed and "build failed" in failed
    assert not list((checkout.path / ".venv").glob(".build-*"))


def catches_sigint(pid):
    """Whether process pid has a handler of its own for SIGINT (False once it has ended)."""
    try:
        status = Path(f"/proc/{pid}/status").read_text()
    except OSError:
        return False
    caught = int(re.search(r"^SigCgt:\s*([0-9a-f]+)$", status, re.M).group(1), 16)
    return bool(caught & 1 << (signal.SIGINT - 1))


def build_state_runs(sid):
    """Pids of the processes of session sid that run scripts/build_state.py."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            if entry.isdigit() and os.getsid(int(entry)) == sid:
                if b"build_state.py" in Path(f"/proc/{entry}/cmdline").read_bytes():
                    found.append(int(entry))
        except OSError:  # gone meanwhile
            pass
    return found


def test_ctrl_c_while_setup_compares_the_build_ends_the_demo_quietly(tmp_path):
    checkout = Checkout(tmp_path)
    run = Run(["scripts/demo"], cwd=tmp_path)
    try:
        # Pressed while the interpreter that reads the build's state starts,
        # once it has Python's own SIGINT handler: a KeyboardInterrupt then
        # ends it with a traceback, unless the script keeps Ctrl-C for itself.
        pressed = False
        deadline = time.monotonic() + 10
        while not pressed and time.monotonic() < deadline and run.proc.poll() is None:
            for pid in build_state_runs(run.proc.pid):
                while not pressed and Path(f"/proc/{pid}").exists():
                    pressed = catches_sigint(pid)
            time.sleep(0.002)
        assert pressed, run.output
        run.ctrl_c()
        status = run.finish()
    finally:
        run.kill()
    assert status in (130, -signal.SIGINT), run.output
    # Setup's lines so far, and nothing else: no build, no services.
    assert all(line.startswith("setup: ") for line in run.lines), run.output
    assert "setup: build:" not in run.output and not (checkout.path / ".venv" / "pip.log").exists()


@pytest.mark.parametrize("where", ["no-git", "inside-another-checkout"])
def test_setup_always_builds_outside_its_own_git_checkout(tmp_path, where):
    checkout = Checkout(tmp_path / "velkor")
    subprocess.run(["rm", "-rf", str(checkout.path / ".git")], check=True)
    if where == "inside-another-checkout":
        subprocess.run(["git", "init", "-q"], cwd=tmp_path, check=True)
    assert [checkout.setup(), checkout.setup()] == ["built", "built"]
    assert not list((checkout.path / ".venv").glob(".build-*"))
