"""The command line loses no data when things go wrong: the faults are made to happen.

Full disk (a 64 KiB tmpfs when mounting is allowed, else RLIMIT_FSIZE), short
writes to standard output, a reader that closes the pipe, a signal or Ctrl-C in
the middle of a write or during start-up, closed standard descriptors, a failed
router-state write and data of other assets: each time the input and any
existing output must be intact, nothing partial may sit under the final name,
and the program ends with one line (or none, for a closed pipe) and the status
the fault calls for.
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


def start(*args, fsize=None, env=None, ignored=(), **kwargs):
    """Start ``python -m tessik ARGS``; ``fsize`` caps the size of files it writes."""
    def limit():
        # Ctrl-C as at a terminal, even when the tests run where SIGINT is
        # ignored (a background job): Python keeps an inherited "ignore".
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        for sig in ignored:  # as nohup leaves SIGHUP
            signal.signal(sig, signal.SIG_IGN)
        if fsize is not None:
            # Over the limit a write fails with EFBIG instead of killing the process.
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (fsize, fsize))
    return subprocess.Popen([sys.executable, "-P", "-m", "tessik", *map(str, args)],
                            stderr=subprocess.PIPE, preexec_fn=limit,
                            env={**ENV, **(env or {})}, **kwargs)


def finish(proc, timeout=120):
    if proc.stdin is not None and proc.stdin.closed:
        proc.stdin = None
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
            proc = finish(start("compress", "-c", text_file, fsize=20_000,
                                env={"PYTHONUNBUFFERED": "1"}, stdout=sink))
        assert_user_error(proc, "cannot write standard output")
    else:
        proc = finish(start("compress", "-f", "--rm", text_file, fsize=20_000))
        assert_user_error(proc, "cannot write")
        assert out.read_bytes() == OLD
    assert text_file.read_bytes() == raw
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize("command", ["compress", "decompress"])
def test_reader_closing_the_pipe_ends_quietly(text_file, command):
    """``tessik -dc x.tsk | head`` ends by SIGPIPE and says nothing, as gzip, xz and zstd do."""
    src = text_file
    if command == "decompress":
        src = text_file.with_name("a.txt.tsk")
        assert finish(start("compress", "-q", text_file)).returncode == 0
    before = src.read_bytes()
    proc = start(command, "-c", src, stdout=subprocess.PIPE)
    proc.stdout.read(100)
    proc.stdout.close()
    result = finish(proc)
    assert result.returncode == -signal.SIGPIPE and result.stderr == b""
    assert src.read_bytes() == before


def wait_for_first_block(folder, pattern):
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        parts = list(folder.glob(pattern))
        if parts and parts[0].stat().st_size > 0:
            return
        time.sleep(0.01)
    pytest.fail("no block was written")


@pytest.mark.parametrize("sig, status, said", [
    (signal.SIGKILL, -signal.SIGKILL, None),
    (signal.SIGINT, 130, b"tessik: interrupted\n"),
    (signal.SIGTERM, -signal.SIGTERM, b"tessik: stopped by SIGTERM\n"),
    (signal.SIGHUP, -signal.SIGHUP, b"tessik: stopped by SIGHUP\n"),
    (signal.SIGPIPE, -signal.SIGPIPE, b""),
])
def test_signal_mid_write_leaves_old_output(tmp_path, sig, status, said):
    out = tmp_path / "big.txt.tsk"
    out.write_bytes(OLD)
    proc = start("compress", "-", "-o", out, "-f", "-T", "1", stdin=subprocess.PIPE)
    # More than a block, then no end of input: the first block gets written and
    # the process waits for the rest, in the middle of its output.
    proc.stdin.write(varied_text(container.DEFAULT_BLOCK_SIZE + 500_000))
    proc.stdin.flush()
    wait_for_first_block(tmp_path, ".big.txt.tsk.*.part")
    proc.send_signal(sig)
    with contextlib.suppress(BrokenPipeError):
        proc.stdin.close()
    result = finish(proc, timeout=60)
    assert result.returncode == status
    if said is not None:
        assert result.stderr == said
    assert out.read_bytes() == OLD
    if sig != signal.SIGKILL:  # a handled signal also removes the temporary file
        assert leftovers(tmp_path) == []


def test_a_signal_ignored_from_the_start_stays_ignored(tmp_path):
    out = tmp_path / "big.txt.tsk"
    text = varied_text(container.DEFAULT_BLOCK_SIZE + 500_000)
    proc = start("compress", "-", "-o", out, "-T", "1", stdin=subprocess.PIPE,
                 ignored=[signal.SIGHUP])
    proc.stdin.write(text)
    proc.stdin.flush()
    wait_for_first_block(tmp_path, ".big.txt.tsk.*.part")
    proc.send_signal(signal.SIGHUP)
    proc.stdin.close()
    result = finish(proc)
    assert result.returncode == 0 and result.stderr == b""
    assert container.decompress(out.read_bytes()) == text


def test_second_ctrl_c_does_not_break_off_the_cleanup(tmp_path):
    out = tmp_path / "big.txt.tsk"
    proc = start("compress", "-", "-o", out, "-T", "1", stdin=subprocess.PIPE)
    proc.stdin.write(varied_text(container.DEFAULT_BLOCK_SIZE + 500_000))
    proc.stdin.flush()
    wait_for_first_block(tmp_path, ".big.txt.tsk.*.part")
    for _ in range(5):
        proc.send_signal(signal.SIGINT)
    with contextlib.suppress(BrokenPipeError):
        proc.stdin.close()
    result = finish(proc, timeout=60)
    assert result.returncode == 130 and result.stderr == b"tessik: interrupted\n"
    assert not out.exists() and leftovers(tmp_path) == []


# Runs the command line as ``python -m tessik`` does, once the package is
# imported, and says so on stderr: the signal then falls in the command line's
# own start-up (its import, the options, the codec) or its work.
STARTED = ("import os, runpy, tessik; os.write(2, b'R'); "
           "runpy.run_module('tessik', run_name='__main__')")


def test_ctrl_c_during_start_up_is_one_line(tmp_path):
    src = tmp_path / "a.txt"
    src.write_bytes(TEXT.encode() * 200)
    out = tmp_path / "a.txt.tsk"
    outcomes = set()
    # Dense at first: the command line's own start-up takes the first few milliseconds.
    for delay in [d / 1000 for d in (0.5, 1, 1.5, 2, 3, 4, 5, 6, 8, 10, 13, 16, 20, 25, 30, 40, 60)]:
        with contextlib.suppress(FileNotFoundError):
            out.unlink()
        proc = subprocess.Popen([sys.executable, "-P", "-c", STARTED, "-q", src],
                                stderr=subprocess.PIPE, env=ENV,
                                preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        assert proc.stderr.read(1) == b"R"
        time.sleep(delay)
        proc.send_signal(signal.SIGINT)
        result = finish(proc)
        # Done, interrupted, or (once Python is shutting down) ended by the signal itself.
        assert (result.returncode, result.stderr) in (
            (0, b""), (130, b"tessik: interrupted\n"), (-signal.SIGINT, b"")), \
            (delay, result.stderr.decode())
        # The output is whole or absent, and whole whenever the program ended well.
        if result.returncode != 130 or out.exists():
            assert container.decompress(out.read_bytes()) == src.read_bytes()
        assert leftovers(tmp_path) == []
        outcomes.add(result.returncode)
    assert 130 in outcomes  # the signals did fall before the end


def close_fds(*fds):
    def close():
        for fd in fds:
            os.close(fd)
    return close


@pytest.mark.parametrize("args, closed, status, fragment", [
    (["-c", "a.txt"], [1], 1, "standard output is closed"),
    (["-l", "a.txt.tsk"], [1], 1, "standard output is closed"),
    (["-d"], [0], 1, "standard input is closed"),
    (["compress"], [0], 1, "standard input is closed"),
    (["missing.txt"], [2], 1, None),
    # Files opened must not take the numbers of the closed descriptors: the
    # notice about an old file, meant for standard error, would land in the output.
    (["-d", "old.txt.tsk"], [2], 0, None),
    (["-d", "old.txt.tsk"], [0, 2], 0, None),
    (["-f", "a.txt"], [0, 1], 0, None),
    (["-dc", "a.txt.tsk"], [0], 0, None),
])
def test_closed_standard_descriptors(tmp_path, args, closed, status, fragment):
    raw = TEXT.encode() * 50
    (tmp_path / "a.txt").write_bytes(raw)
    (tmp_path / "a.txt.tsk").write_bytes(container.compress(raw))
    (tmp_path / "old.txt.tsk").write_bytes(tessik.compress(raw))
    proc = subprocess.run([sys.executable, "-P", "-m", "tessik", *args], cwd=tmp_path, env=ENV,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          preexec_fn=close_fds(*closed), timeout=120)
    if fragment is None:
        assert proc.returncode == status and b"Traceback" not in proc.stderr
    else:
        assert_user_error(proc, fragment, status)
    if status == 0:
        assert container.decompress((tmp_path / "a.txt.tsk").read_bytes()) == raw
        if "old.txt.tsk" in args:
            assert (tmp_path / "old.txt").read_bytes() == raw
        elif 1 not in closed:
            assert proc.stdout == raw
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


@pytest.mark.parametrize("command", ["compress", "decompress"])
def test_progress_bar_on_a_terminal(text_file, tmp_path, command):
    """The bar counts the text: read when compressing, written when decompressing."""
    import pty

    from tqdm import tqdm

    big = tmp_path / "big.txt"
    # Over the 4 MB threshold: as text, or once compressed (bytes that do not shrink).
    big.write_bytes(text_file.read_bytes() * 12 if command == "compress"
                    else random.Random(3).randbytes(4_200_000))
    src = big
    if command == "decompress":
        assert finish(start("compress", "-q", big)).returncode == 0
        src = tmp_path / "big.txt.tsk"
        assert src.stat().st_size >= 4_000_000
    primary, secondary = pty.openpty()
    try:
        proc = subprocess.Popen([sys.executable, "-P", "-m", "tessik", command, "-c", str(src)],
                                stderr=secondary, stdout=subprocess.PIPE, env=ENV)
        os.close(secondary)
        secondary = -1
        out = proc.stdout.read()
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
    text = big.read_bytes()
    assert (container.decompress(out) if command == "compress" else out) == text
    assert f"{command}ing".encode() in shown and b"%" in shown
    total = tqdm.format_sizeof(len(text), divisor=1000).encode()
    assert b"/" + total in shown, shown[-300:]
