"""Compress a folder of text files into .tsk files in parallel on a Dask cluster, read them
back through dask.bag and check every byte.

    pip install 'tessik[dask]'
    python examples/dask_corpus.py TEXT_FOLDER OUT_FOLDER                 # local cluster, 2 processes
    python examples/dask_corpus.py TEXT_FOLDER OUT_FOLDER --scheduler tcp://host:8786
    python examples/dask_corpus.py TEXT_FOLDER OUT_FOLDER --level 9 --router my_router.txt

fsspec knows the "tessik" compression only in a process that has imported tessik, and the
scheduler unpickles fsspec's file objects as the workers do. On a cluster of several machines,
start the scheduler with ``dask scheduler --preload tessik`` and every worker with ``dask worker
tcp://host:8786 --preload tessik``, and give folders that every worker can reach: a shared file
system, or any fsspec URL such as ``s3://bucket/corpus`` (the file names here go through fsspec,
so the same code works there).

fsspec passes no options to a compression: ``--level``, ``--method``, ``--router`` and
``--vocab`` make a compression of their own with ``tessik.register_compression(..., client=)``,
which registers it on the scheduler and on every worker.
"""

from __future__ import annotations

import argparse
import hashlib
import sys

import fsspec

import tessik

# Each task compresses one whole file on one thread: Dask already runs a task per core.
COPY_CHUNK = 4 * 2**20


def compress_file(src: str, dst: str, compression: str = "tessik") -> tuple[str, int, int, str]:
    """Compress ``src`` to ``dst`` (written under a temporary name, renamed when complete)."""
    import tessik  # noqa: F401  (registers the compression with fsspec in this worker)

    fs, _ = fsspec.core.url_to_fs(dst)
    digest = hashlib.sha256()
    size = 0
    partial = dst + ".part"
    with fsspec.open(src, "rb") as fin, fsspec.open(partial, "wb", compression=compression) as fout:
        while chunk := fin.read(COPY_CHUNK):
            digest.update(chunk)
            size += len(chunk)
            fout.write(chunk)
    fs.mv(partial, dst)
    return dst, size, fs.size(dst), digest.hexdigest()


def compress_folder(client, src_folder: str, out_folder: str, pattern: str = "*.txt",
                    compression: str = "tessik"):
    """Compress every matching file of ``src_folder`` into ``out_folder``, one task per file."""
    fs, root = fsspec.core.url_to_fs(src_folder)
    out_fs, out_root = fsspec.core.url_to_fs(out_folder)
    out_fs.makedirs(out_root, exist_ok=True)
    sources = sorted(fs.glob(f"{root.rstrip('/')}/{pattern}"))
    if not sources:
        raise SystemExit(f"no {pattern} files in {src_folder}")
    protocol = fs.protocol if isinstance(fs.protocol, str) else fs.protocol[0]
    out_protocol = out_fs.protocol if isinstance(out_fs.protocol, str) else out_fs.protocol[0]

    def url(proto, path):
        return path if proto == "file" else f"{proto}://{path}"

    pairs = [(url(protocol, s), url(out_protocol, f"{out_root.rstrip('/')}/{s.rsplit('/', 1)[-1]}.tsk"))
             for s in sources]
    futures = client.map(compress_file, *zip(*pairs), compression=compression, pure=False)
    return client.gather(futures)


def text_digests(lines_and_paths):
    """Per file: sha256 and size of its lines joined back, as the original bytes."""
    by_path: dict = {}
    for line, path in lines_and_paths:
        entry = by_path.setdefault(path, [hashlib.sha256(), 0])
        raw = line.encode("utf-8", "surrogateescape")
        entry[0].update(raw)
        entry[1] += len(raw)
    return [(path, h.hexdigest(), n) for path, (h, n) in by_path.items()]


def read_back(out_folder: str, compression: str = "infer"):
    """Read every .tsk file through dask.bag and return {path: (sha256, size)}."""
    import dask.bag as db

    # linedelimiter "\n" keeps "\r\n" as it is; surrogateescape keeps bytes that are not UTF-8.
    bag = db.read_text(f"{out_folder.rstrip('/')}/*.tsk", compression=compression, encoding="utf-8",
                       errors="surrogateescape", linedelimiter="\n", include_path=True)
    found = bag.map_partitions(text_digests).compute()
    return {path: (digest, size) for path, digest, size in found}


def differences(written, back) -> list:
    """The written files whose read-back content differs (an empty file yields no lines)."""
    empty = (hashlib.sha256(b"").hexdigest(), 0)
    bad = []
    for dst, size, _, digest in written:
        path = fsspec.core.url_to_fs(dst)[1]
        if back.get(path, back.get(dst, empty)) != (digest, size):
            bad.append(dst)
    return bad


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("src")
    parser.add_argument("out")
    parser.add_argument("--pattern", default="*.txt")
    parser.add_argument("--scheduler", help="address of a running Dask scheduler "
                                            "(default: a local cluster of 2 worker processes)")
    parser.add_argument("--level", type=int, choices=tessik.LEVELS)
    parser.add_argument("--method", choices=tessik.METHODS)
    parser.add_argument("--router", help="router state file (Codec.save_router, tessik train)")
    parser.add_argument("--vocab", help="word list file (default: the built-in one)")
    args = parser.parse_args(argv)

    from dask.distributed import Client, LocalCluster

    if args.scheduler:
        client = Client(args.scheduler)
        cluster = None
    else:
        cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                               preload=["tessik"], dashboard_address=None)
        client = Client(cluster)
    try:
        compression, reading = "tessik", "infer"
        if args.level or args.method or args.router or args.vocab:
            codec = tessik.Codec(args.vocab, args.router) if args.router or args.vocab else None
            compression = reading = tessik.register_compression(
                "tessik-corpus", codec=codec, level=args.level, method=args.method, client=client)
        written = compress_folder(client, args.src, args.out, args.pattern, compression)
        back = read_back(args.out, reading)
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    bad = differences(written, back)
    for dst, size, packed, _ in written:
        print(f"{'BAD' if dst in bad else 'ok '} {dst}: {size:,} -> {packed:,} bytes")
    total_in = sum(w[1] for w in written)
    total_out = sum(w[2] for w in written)
    print(f"{len(written)} files, {total_in:,} -> {total_out:,} bytes; "
          f"{'every byte read back' if not bad else f'{len(bad)} files differ'}")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
