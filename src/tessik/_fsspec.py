"""Registers the "tessik" compression (extension .tsk) with fsspec, when fsspec is installed.

fsspec has no entry point for compressions, so this runs on ``import tessik``;
Dask workers that read or write .tsk files need tessik imported first, e.g.
``dask worker --preload tessik``.
"""


def _open_for_fsspec(infile, mode="rb", **kwargs):
    from .tskfile import TessikFile

    return TessikFile(infile, mode, **kwargs)


def register() -> bool:
    try:
        from fsspec.compression import compr, register_compression
    except ImportError:
        return False
    if compr.get("tessik") is not _open_for_fsspec:
        register_compression("tessik", _open_for_fsspec, "tsk", force=True)
    return True
