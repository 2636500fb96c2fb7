"""The "tessik" compression of fsspec (and so of Dask), with the extension .tsk.

fsspec knows the compression "tessik" and the extension .tsk only after
``import tessik`` in the same process: fsspec has no entry point through which
a package could announce a compression, so importing tessik registers it (when
fsspec is installed). In a process that has not imported tessik,
``compression="infer"`` reads a .tsk file as if it were not compressed, without
a word, and ``compression="tessik"`` fails with "Compression type tessik not
supported". On a Dask cluster every process unpickles fsspec's file objects,
the scheduler too, so each needs it: ``dask scheduler --preload tessik`` and
``dask worker SCHEDULER --preload tessik``.

fsspec calls a compression with the file and the mode only: other keywords of
``fsspec.open`` (``level=9``, ``codec=...``) go to the file system, which drops
them. ``register_compression`` makes a compression name that carries a level,
a method, a thread count and a codec (a trained one too), in this process and,
given a Dask client, in its scheduler and in every worker, present or future.
"""

from __future__ import annotations

from .constants import AUTO_METHOD, METHODS

_PLUGIN_CLASSES = ("SchedulerRegistration", "WorkerRegistration")


class _Opener:
    """fsspec's callback for one registered name: a TessikFile with the name's options.

    Readers take the codec and the threads only: level and method are written
    into each block, and a reader must not be given them.
    """

    def __init__(self, codec=None, level=None, method=None, threads=None):
        self.codec = codec
        self.level = level
        self.method = method
        self.threads = threads

    def __call__(self, infile, mode="rb", **kwargs):
        from .tskfile import TessikFile

        options = {"codec": self.codec, "threads": self.threads}
        if not mode.startswith("r"):
            options.update(level=self.level, method=self.method)
        options.update(kwargs)
        return TessikFile(infile, mode, **options)

    def __repr__(self):
        fields = ", ".join(f"{key}={value!r}" for key, value in vars(self).items() if value is not None)
        return f"<tessik compression{' ' + fields if fields else ''}>"


def _register(name: str, opener: _Opener) -> None:
    from fsspec.compression import register_compression as fsspec_register

    fsspec_register(name, opener, ["tsk"] if name == "tessik" else [], force=True)


def register() -> bool:
    """Register the plain "tessik" compression (on import); False when fsspec is absent."""
    try:
        from fsspec.compression import compr
    except ImportError:
        return False
    # A "tessik" that register_compression set up with options stays as it is.
    if not isinstance(compr.get("tessik"), _Opener):
        _register("tessik", _Opener())
    return True


def register_compression(name: str = "tessik", *, codec=None, level=None, method=None, threads=None,
                         client=None) -> str:
    """Register with fsspec a compression ``name`` that reads and writes .tsk files with these options.

    ``codec`` (default: the default codec of the process that opens the file),
    ``level``, ``method`` and ``threads`` mean what they mean for
    ``tessik.open``; readers use the codec and the threads. The name "tessik"
    keeps the extension .tsk (so ``compression="infer"`` picks it); other names
    have none and are given by name: ``fsspec.open(path, "wb",
    compression=name)``, ``dask.bag.read_text(paths, compression=name)``.
    Registering a name again replaces its options.

    ``client``, a ``distributed.Client``, also registers the name in the
    cluster's scheduler and in each of its workers, those that join later
    included, by a scheduler plugin and a worker plugin that carry the options
    (a codec is pickled; the processes need tessik installed, not imported).

    Returns ``name``. Raises ValueError for bad options or a name that another
    compression (gzip, ...) holds, ImportError when fsspec is not installed.
    """
    from fsspec.compression import compr

    from .container import resolve_threads, validate_level
    from .tessik import Codec

    if not isinstance(name, str):
        raise TypeError(f"name must be a str, not {type(name).__name__}")
    if not name:
        raise ValueError("name must not be empty")
    held = compr.get(name)
    if held is not None and not isinstance(held, _Opener):
        raise ValueError(f"fsspec's compression {name!r} is not tessik's; choose another name")
    if codec is not None and not isinstance(codec, Codec):
        raise TypeError(f"codec must be a tessik.Codec or None, not {type(codec).__name__}")
    validate_level(level)
    if method is not None and method not in (*METHODS, AUTO_METHOD):
        raise ValueError(f"method must be one of {', '.join((*METHODS, AUTO_METHOD))}, not {method!r}")
    if threads is not None:
        resolve_threads(threads)
    opener = _Opener(codec, level, method, threads)
    if client is not None:
        # The scheduler first: it unpickles the file objects of every graph that names the compression.
        plugin = f"tessik-compression-{name}"
        client.register_plugin(_plugin_class("SchedulerRegistration")(name, opener), name=plugin)
        client.register_plugin(_plugin_class("WorkerRegistration")(name, opener), name=plugin)
    _register(name, opener)
    return name


def __getattr__(attribute):
    # The Dask plugin classes derive from distributed's, imported only when one
    # is first needed; pickle finds them here by name in every process.
    if attribute not in _PLUGIN_CLASSES:
        raise AttributeError(f"module {__name__!r} has no attribute {attribute!r}")
    return _plugin_class(attribute)


def _plugin_class(attribute: str):
    if attribute in globals():
        return globals()[attribute]
    from distributed.diagnostics.plugin import SchedulerPlugin, WorkerPlugin

    class SchedulerRegistration(SchedulerPlugin):
        """Registers a compression in the scheduler when the plugin is added."""

        def __init__(self, compression: str, opener: _Opener):
            self.compression = compression
            self.opener = opener

        async def start(self, scheduler):
            _register(self.compression, self.opener)

    class WorkerRegistration(WorkerPlugin):
        """Registers a compression in every worker, before it runs a task."""

        def __init__(self, compression: str, opener: _Opener):
            self.compression = compression
            self.opener = opener

        def setup(self, worker):
            _register(self.compression, self.opener)

    for cls in (SchedulerRegistration, WorkerRegistration):
        cls.__qualname__ = cls.__name__
        globals()[cls.__name__] = cls
    return globals()[attribute]
