"""What scripts/setup compares to decide whether the build can be skipped.

    build_state.py inputs BUILD_ARGS... <TEXT   digest of everything the build reads
    build_state.py installed                    digest of the installed velkor

`inputs` takes on standard input more text the build depends on (setup
gives the versions of the system packages).

Each prints one hex digest, or nothing when there is nothing to compare:
`inputs` outside a git checkout of this directory (git is what finds the
build's files; without it every run builds), `installed` when velkor is not
installed or a file of its installation is missing or changed in size.
Run with the interpreter of .venv, the one the build installs into.
"""

import signal

# A Ctrl-C ends this at once, with no traceback: the default action is put
# back before anything else runs. scripts/setup starts it with SIGINT
# blocked, so that one pressed while the interpreter starts waits for this.
signal.signal(signal.SIGINT, signal.SIG_DFL)
signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})

import hashlib  # noqa: E402
import importlib.metadata  # noqa: E402
import os  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
from pathlib import Path  # noqa: E402

# What the build reads from the checkout. Content counts, not git's view of
# it: an edit rebuilds whether it is committed, staged or not, and committing
# an edit that was built already does not.
SOURCES = ["src", "proto", "python", "CMakeLists.txt", "pyproject.toml", "scripts/gen_stubs.py"]
# The Python packages the build runs.
PYTHON_PACKAGES = ["scikit-build-core", "nanobind", "protobuf", "typing_extensions"]


def git(*args):
    return subprocess.run(["git", *args], check=True, capture_output=True).stdout


def inputs(build_args):
    try:
        top = git("rev-parse", "--show-toplevel").decode().strip()
        if not top or not os.path.samefile(top, "."):
            return None  # a directory inside some other checkout
        # Tracked (deleted ones too) and untracked files, ignored ones left out.
        names = git("ls-files", "-z", "--cached", "--others", "--exclude-standard", "--", *SOURCES)
    except (OSError, subprocess.CalledProcessError):
        return None
    digest = hashlib.sha256()

    def add(*parts):
        for part in parts:
            digest.update(part if isinstance(part, bytes) else str(part).encode())
            digest.update(b"\0")

    add(len(build_args), *build_args)
    add(sys.version, sys.executable)
    for name in PYTHON_PACKAGES:
        try:
            add(name, importlib.metadata.version(name))
        except importlib.metadata.PackageNotFoundError:
            add(name, "-")
    add(b"" if sys.stdin.isatty() else sys.stdin.buffer.read())
    for name in sorted(set(names.split(b"\0")) - {b""}):
        path = Path(os.fsdecode(name))
        try:
            add(name, path.stat().st_mode & 0o111 != 0, hashlib.sha256(path.read_bytes()).hexdigest())
        except OSError as error:  # deleted, or not a file
            add(name, type(error).__name__)
    return digest.hexdigest()


def installed():
    try:
        dist = importlib.metadata.distribution("velkor")
        record = dist.read_text("RECORD")
    except importlib.metadata.PackageNotFoundError:
        return None
    if not record:
        return None
    for entry in dist.files or []:
        if entry.size is not None:  # entries without one: RECORD itself, byte code pip wrote
            try:
                if entry.locate().stat().st_size != entry.size:
                    return None
            except OSError:
                return None
    return hashlib.sha256(record.encode()).hexdigest()


def main(argv):
    if argv[:1] == ["inputs"]:
        result = inputs(argv[1:])
    elif argv == ["installed"]:
        result = installed()
    else:
        print(__doc__, file=sys.stderr)
        return 2
    if result:
        print(result)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
