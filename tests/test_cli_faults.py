"""The command line loses no data when things go wrong: the faults are made to happen.

Full disk (a 64 KiB tmpfs when mounting is allowed, else RLIMIT_FSIZE), short
writes to standard output, a reader that closes the pipe, a kill or Ctrl-C in the
middle of a write, a failed router-state write and data of other assets: each
time the input and any existing output must be intact and nothing partial may
sit under the final name.
"""

import contextlib
import os
import random
import resource
import shutil
import signal
import subprocess
import sys
import time

import pytest

import tessik
from tessik import container

from test_cli import ENV, assert_user_error

TEXT = ("The quick brown fox jumps over the lazy dog; À bientôt, señor. "
        "It was the best of times, it was the worst of times.\n")
OLD = b"precious old output that must survive\n"


def start(*args, fsize=None, env=None, **kwargs):
    """Start ``python -m tessik ARGS``; ``fsize`` caps the size of files it writes."""
    def limit():
        # Ctrl-C as at a terminal, even when the tests run where SIGINT is
        # ignored (a background job): Python keeps an inherited "ignore".
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        if fsize is not None:
            # Over the limit a write fails with EFBIG instead of killing the process.
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (fsize, fsize))
    return subprocess.Popen([sys.executable, "-P", "-m", "tessik", *map(str, args)],
                            stderr=subprocess.PIPE, preexec_fn=limit,
                            env={**ENV, **(env or {})}, **kwargs)


def finish(proc, timeout=120):
    _, err = proc.communicate(timeout=timeout)
    return subprocess.CompletedProcess(proc.args, proc.returncode, b"", err)


def leftovers(folder):
    return sorted(p.name for p in folder.iterdir() if p.name.endswith(".part"))


def varied_text(size):
    """Text of random words: unlike a repeated sentence it does not shrink to almost nothing."""
    rng = random.Random(7)
    words = TEXT.split() + ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9)))
                            for _ in range(3000)]
    out = []
    length = 0
    while length < size:
        line = " ".join(rng.choice(words) for _ in range(rng.randint(5, 15))) + ".\n"
        out.append(line)
        length += len(line)
    return "".join(out).encode()


@pytest.fixture
def text_file(tmp_path):
    src = tmp_path / "a.txt"
    src.write_bytes(varied_text(400_000))  # compresses to well over 64 KiB
    return src


@pytest.fixture
def small_disk(tmp_path):
    """A 64 KiB tmpfs; skips when this process may not mount one."""
    mount = tmp_path / "disk"
    mount.mkdir()
    if os.geteuid() != 0 or shutil.which("mount") is None:
        pytest.skip("mounting a tmpfs needs root")
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(mount)],
                          stderr=subprocess.DEVNULL)
    if done.returncode != 0:
        pytest.skip("cannot mount a tmpfs here")
    try:
        yield mount
    finally:
        subprocess.run(["umount", str(mount)], check=False)


@pytest.mark.parametrize("command", ["compress", "decompress"])
def test_full_disk_keeps_input_and_old_output(text_file, small_disk, command):
    raw = text_file.read_bytes()
    src = text_file
    if command == "decompress":
        src = text_file.with_name("a.txt.tsk")
        assert finish(start("compress", text_file, "-o", src)).returncode == 0
    before = src.read_bytes()
    out = small_disk / "out"
    out.write_bytes(OLD)
    proc = finish(start(command, src, "-o", out, "-f", "--rm"))
    assert_user_error(proc, "No space left")
    assert src.read_bytes() == before and out.read_bytes() == OLD
    assert leftovers(small_disk) == []
    assert text_file.read_bytes() == raw


@pytest.mark.parametrize("to_stdout", [False, True])
def test_file_size_limit_keeps_input_and_old_output(text_file, tmp_path, to_stdout):
    raw = text_file.read_bytes()
    out = tmp_path / "a.txt.tsk"
    out.write_bytes(OLD)
    if to_stdout:
        # Unbuffered standard output into a file that may not grow past 20,000
        # bytes: the first write is cut short, the next fails.
        with open(tmp_path / "stdout.tsk", "wb") as sink:
            proc = finish(start("compress", "-c", "--rm", text_file, fsize=20_000,
                                env={"PYTHONUNBUFFERED": "1"}, stdout=sink))
        assert_user_error(proc, "cannot write standard output")
    else:
        proc = finish(start("compress", "-f", "--rm", text_file, fsize=20_000))
        assert_user_error(proc, "cannot write")
        assert out.read_bytes() == OLD
    assert text_file.read_bytes() == raw
    assert leftovers(tmp_path) == []


def test_reader_closing_the_pipe_keeps_input(text_file):
    raw = text_file.read_bytes()
    proc = start("compress", "-c", "--rm", text_file, stdout=subprocess.PIPE)
    proc.stdout.read(100)
    proc.stdout.close()
    proc.wait(timeout=120)
    err = proc.stderr.read().decode()
    assert proc.returncode == 1 and "closed the pipe" in err, err
    assert text_file.read_bytes() == raw


@pytest.mark.parametrize("sig", [signal.SIGKILL, signal.SIGTERM, signal.SIGINT])
def test_killed_mid_write_leaves_old_output(tmp_path, sig):
    out = tmp_path / "big.txt.tsk"
    out.write_bytes(OLD)
    proc = start("compress", "-", "-o", out, "-f", "-T", "1", stdin=subprocess.PIPE)
    # More than a block, then no end of input: the first block gets written and
    # the process waits for the rest, in the middle of its output.
    proc.stdin.write(varied_text(container.DEFAULT_BLOCK_SIZE + 500_000))
    proc.stdin.flush()
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        parts = list(tmp_path.glob(".big.txt.tsk.*.part"))
        if parts and parts[0].stat().st_size > 0:
            break
        time.sleep(0.01)
    else:
        pytest.fail("no block was written")
    proc.send_signal(sig)
    with contextlib.suppress(BrokenPipeError):
        proc.stdin.close()
    assert proc.wait(timeout=60) != 0
    proc.stderr.close()
    assert out.read_bytes() == OLD
    if sig != signal.SIGKILL:  # a handled signal also removes the temporary file
        assert leftovers(tmp_path) == []


def test_failed_train_write_keeps_old_router_state(tmp_path):
    corpus = tmp_path / "corpus.txt"
    corpus.write_bytes(TEXT.encode() * 100)
    state = tmp_path / "state.json"
    state.write_bytes(OLD)
    proc = finish(start("train", corpus, "-o", state, "-f", fsize=1000))
    assert_user_error(proc, "cannot write")
    assert state.read_bytes() == OLD and leftovers(tmp_path) == []


def test_other_assets_fail_and_keep_the_compressed_file(tmp_path, make_router):
    router = make_router(lambda a, b, c: 1 + (a * 5 + b + c * 3) % 7)
    src = tmp_path / "story.txt"
    src.write_bytes(TEXT.encode() * 20)
    assert finish(start("compress", "--rm", src)).returncode == 0
    packed = tmp_path / "story.txt.tsk"
    proc = finish(start("decompress", "--rm", "--router", router, packed))
    assert_user_error(proc, tessik.Codec(router_path=router).fingerprint)
    assert tessik.default_codec().fingerprint in proc.stderr.decode()
    assert packed.exists() and not src.exists()
    assert container.decompress(packed.read_bytes()) == TEXT.encode() * 20


def test_progress_bar_on_a_terminal(text_file, tmp_path):
    import pty

    big = tmp_path / "big.txt"
    big.write_bytes(text_file.read_bytes() * 12)  # over the 4 MB threshold
    primary, secondary = pty.openpty()
    try:
        proc = subprocess.Popen([sys.executable, "-P", "-m", "tessik", "compress", str(big)],
                                stderr=secondary, stdout=subprocess.DEVNULL, env=ENV)
        os.close(secondary)
        secondary = -1
        shown = b""
        while True:
            try:
                more = os.read(primary, 4096)
            except OSError:
                break
            if not more:
                break
            shown += more
        assert proc.wait(timeout=120) == 0
    finally:
        os.close(primary)
        if secondary >= 0:
            os.close(secondary)
    assert b"compressing" in shown and b"%" in shown
    assert container.decompress((tmp_path / "big.txt.tsk").read_bytes()) == big.read_bytes()
