"""examples/dask_corpus.py against a cluster started the way the README says: a `dask scheduler`
and two `dask worker` processes, each with `--preload tessik`, on 127.0.0.1. Here, unlike in a
LocalCluster, the scheduler is a process of its own, which unpickles the fsspec file objects of
every graph and so needs the compression too. Skips when dask is not installed."""

import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

pytest.importorskip("fsspec")
pytest.importorskip("dask.bag")
distributed = pytest.importorskip("distributed")

import tessik  # noqa: E402
from tessik import container  # noqa: E402

EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "dask_corpus.py"
START_TIMEOUT = 30  # seconds for the scheduler and both workers to come up
RUN_TIMEOUT = 60  # seconds for one run of the example

ORIGINALS = {
    "a.txt": b"It was a dark and stormy night.\nThe rain fell in torrents.\n" * 300,
    "b.txt": b"Windows line ends\r\nstay as they are\r\n" * 200 + b"no final newline",
    "c.txt": b"",
    "d.txt": "caf\u00e9 au lait, na\u00efve r\u00e9sum\u00e9s\n".encode() * 80,
    "e.txt": b"caf\xe9 is Latin-1, not UTF-8\n" * 50,
}


def _dask(*args, log: Path):
    # Each in a session of its own, so that the whole group (a worker's nanny and its
    # process) is stopped together.
    with open(log, "wb") as out:
        return subprocess.Popen([sys.executable, "-m", "dask", *args], stdin=subprocess.DEVNULL,
                                stdout=out, stderr=subprocess.STDOUT, start_new_session=True)


def _stop(processes):
    for proc in processes:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGTERM)
    deadline = time.monotonic() + 10
    for proc in processes:
        try:
            proc.wait(max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


def _logs(folder: Path) -> str:
    return "\n".join(f"--- {p.name}\n{p.read_text(errors='replace')[-3000:]}"
                     for p in sorted(folder.glob("*.log")))


@pytest.fixture(scope="module")
def scheduler(tmp_path_factory):
    """The address of a running scheduler with two workers, all started with --preload tessik."""
    folder = tmp_path_factory.mktemp("cluster")
    address_file = folder / "scheduler.json"
    processes = []
    try:
        # Port 0: the scheduler picks a free port and writes it to the file. The idle timeout
        # and the workers' death timeout end the processes should this test runner be killed.
        processes.append(_dask("scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                               "--preload", "tessik", "--scheduler-file", str(address_file),
                               "--idle-timeout", "120", log=folder / "scheduler.log"))
        deadline = time.monotonic() + START_TIMEOUT
        while not address_file.exists() or not address_file.stat().st_size:
            if processes[0].poll() is not None or time.monotonic() > deadline:
                pytest.fail("the scheduler did not start\n" + _logs(folder))
            time.sleep(0.1)
        address = json.loads(address_file.read_text())["address"]
        assert address.startswith("tcp://127.0.0.1:")
        for n in (1, 2):
            processes.append(_dask("worker", address, "--host", "127.0.0.1", "--nthreads", "1",
                                   "--no-dashboard", "--preload", "tessik", "--death-timeout", "60",
                                   "--local-directory", str(folder / f"worker{n}"),
                                   log=folder / f"worker{n}.log"))
        with distributed.Client(address, timeout=START_TIMEOUT) as client:
            try:
                client.wait_for_workers(2, timeout=max(1, deadline - time.monotonic()))
            except TimeoutError:
                pytest.fail("the workers did not join\n" + _logs(folder))
        yield address
    finally:
        _stop(processes)


@pytest.fixture
def texts(tmp_path):
    src = tmp_path / "texts"
    src.mkdir()
    for name, raw in ORIGINALS.items():
        (src / name).write_bytes(raw)
    return src


def _run_example(scheduler, src, out, *options):
    # The example's own process is the client, as a user runs it.
    result = subprocess.run([sys.executable, str(EXAMPLE), str(src), str(out), "--scheduler", scheduler,
                             *options], capture_output=True, text=True, timeout=RUN_TIMEOUT,
                            stdin=subprocess.DEVNULL)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "every byte read back" in result.stdout
    assert sorted(p.name for p in out.iterdir()) == sorted(n + ".tsk" for n in ORIGINALS)


def test_example_writes_and_reads_back_every_byte(scheduler, texts, tmp_path):
    out = tmp_path / "packed"
    _run_example(scheduler, texts, out)
    for name, raw in ORIGINALS.items():
        packed = (out / (name + ".tsk")).read_bytes()
        assert packed == container.compress(raw), name
        assert tessik.open(out / (name + ".tsk")).read() == raw


def _trained(tmp_path):
    codec = tessik.default_codec().train(b"".join(ORIGINALS.values()))
    router = tmp_path / "router.txt"
    codec.save_router(router)
    return codec, router


@pytest.mark.parametrize("options, level, method", [
    (["--level", "9"], 9, None),
    (["--level", "1", "--method", "context"], 1, "context"),
])
def test_example_carries_options_and_a_trained_codec_to_the_workers(scheduler, texts, tmp_path,
                                                                    options, level, method):
    codec, router = _trained(tmp_path)
    assert codec.fingerprint != tessik.default_codec().fingerprint
    out = tmp_path / "packed"
    _run_example(scheduler, texts, out, "--router", str(router), *options)
    expected_codec = codec.with_method(method) if method else codec
    assert container.compress(ORIGINALS["a.txt"], level, expected_codec) != container.compress(
        ORIGINALS["a.txt"], None, codec)  # so the bytes show that the options arrived
    for name, raw in ORIGINALS.items():
        path = out / (name + ".tsk")
        assert path.read_bytes() == container.compress(raw, level, expected_codec), name
        assert tessik.open(path, codec=codec).read() == raw
        if raw:
            with pytest.raises(ValueError, match="fingerprint"):
                tessik.open(path).read()
