"""examples/dask_corpus.py on a real LocalCluster of 2 worker processes, and dask.bag's
to_textfiles / read_text with the "tessik" compression. Skips when dask is not installed."""

import importlib
import sys
from pathlib import Path

import pytest

pytest.importorskip("fsspec")
pytest.importorskip("dask.bag")
distributed = pytest.importorskip("distributed")

import tessik  # noqa: E402

EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "dask_corpus.py"

TEXTS = {
    "a.txt": "It was a dark and stormy night.\nThe rain fell in torrents.\n" * 300,
    "b.txt": "Windows line ends\r\nstay as they are\r\n" * 200 + "no final newline",
    "c.txt": "",
}
RAW = {"d.txt": b"caf\xe9 is Latin-1, not UTF-8\n" * 50}


@pytest.fixture(scope="module")
def example():
    # Imported by name from a folder on sys.path, which worker processes inherit,
    # so tasks that name its functions can be unpickled there.
    sys.path.insert(0, str(EXAMPLE.parent))
    try:
        yield importlib.import_module(EXAMPLE.stem)
    finally:
        sys.path.remove(str(EXAMPLE.parent))


@pytest.fixture(scope="module")
def client(example):
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       preload=["tessik"], dashboard_address=None)
    with distributed.Client(cluster) as dask_client:
        yield dask_client
    cluster.close()


def test_folder_compressed_on_two_workers_reads_back_exactly(tmp_path, example, client):
    src = tmp_path / "texts"
    src.mkdir()
    originals = {name: text.encode() for name, text in TEXTS.items()}
    originals.update(RAW)
    for name, raw in originals.items():
        (src / name).write_bytes(raw)
    out = tmp_path / "packed"
    written = example.compress_folder(client, str(src), str(out))
    assert sorted(Path(dst).name for dst, *_ in written) == sorted(n + ".tsk" for n in originals)
    for name, raw in originals.items():
        assert tessik.open(out / (name + ".tsk")).read() == raw
    assert not list(out.glob("*.part"))
    back = example.read_back(str(out))
    assert len(back) == len(originals) - 1  # the empty file has no lines
    assert example.differences(written, back) == []
    (out / "a.txt.tsk").write_bytes(tessik.open(out / "b.txt.tsk").read() and
                                    (out / "b.txt.tsk").read_bytes())
    assert example.differences(written, example.read_back(str(out))) == [str(out / "a.txt.tsk")]


def test_bag_to_textfiles_and_read_text_with_tessik(tmp_path, client):
    import dask.bag as db

    lines = [f"line {i}: the quick brown fox\n" for i in range(500)]
    # to_textfiles puts the line ends itself.
    db.from_sequence([line[:-1] for line in lines], npartitions=3).to_textfiles(
        str(tmp_path / "*.txt.tsk"), compression="tessik", last_endline=True)
    parts = sorted(tmp_path.glob("*.txt.tsk"))
    assert len(parts) > 1 and all(p.read_bytes().startswith(b"\x89TSK") for p in parts)
    assert db.read_text(str(tmp_path / "*.txt.tsk")).compute() == lines


def test_compression_registered_through_the_client_reaches_every_worker(tmp_path, client):
    import dask.bag as db
    from fsspec.compression import compr

    codec = tessik.default_codec().train(TEXTS["a.txt"])
    name = tessik.register_compression("tessik-dask-test", codec=codec, level=9, client=client)
    try:
        lines = [f"{i}: " + TEXTS["a.txt"][:58].replace("\n", " ") for i in range(300)]
        db.from_sequence(lines, npartitions=2).to_textfiles(
            str(tmp_path / "*.tsk"), compression=name, last_endline=True)
        for part in sorted(tmp_path.glob("*.tsk")):
            with tessik.open(part, "rb", codec=codec) as f:
                original = f.read()
            assert part.read_bytes() == tessik.container.compress(original, 9, codec)
        assert db.read_text(str(tmp_path / "*.tsk"), compression=name).compute() == \
            [line + "\n" for line in lines]
        # A worker that joins afterwards gets it before its first task.
        before = set(client.scheduler_info()["workers"])
        client.cluster.scale(3)
        client.wait_for_workers(3, timeout=30)
        (joined,) = set(client.scheduler_info()["workers"]) - before
        assert client.submit(lambda: repr(compr.get(name)), workers=[joined], pure=False).result() \
            == repr(compr[name])
    finally:
        client.cluster.scale(2)
        del compr[name]
