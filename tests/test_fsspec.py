"""tessik.register_compression: fsspec compressions that carry a level, a method, threads and a
codec. Skips when fsspec is not installed."""

import pytest

fsspec = pytest.importorskip("fsspec")
from fsspec.compression import compr  # noqa: E402
from fsspec.utils import compressions as extensions  # noqa: E402

import tessik  # noqa: E402

TEXT = "The rain fell in torrents, except at occasional intervals.\n" * 400 + "caf\u00e9 na\u00efve\n"


@pytest.fixture(autouse=True)
def fsspec_registry():
    """Each test leaves fsspec's registry as it found it."""
    saved, saved_extensions = dict(compr), dict(extensions)
    yield
    compr.clear()
    compr.update(saved)
    extensions.clear()
    extensions.update(saved_extensions)


@pytest.fixture(scope="module")
def trained():
    return tessik.default_codec().train(TEXT)


@pytest.mark.parametrize("options", [
    {"level": 9, "method": "classic"},
    {"level": 1, "threads": 2},
    {"method": "context"},
    {"codec": "trained", "level": 2},
])
def test_named_compression_writes_what_tessik_open_writes(tmp_path, trained, options):
    if options.get("codec") == "trained":
        options = {**options, "codec": trained}
    name = tessik.register_compression("tessik-opts", **options)
    assert name == "tessik-opts"
    path = tmp_path / "x.txt.tsk"
    with fsspec.open(str(path), "wt", compression=name, encoding="utf-8", newline="") as f:
        f.write(TEXT)
    with tessik.open(tmp_path / "y.tsk", "wt", encoding="utf-8", newline="", **options) as f:
        f.write(TEXT)
    assert path.read_bytes() == (tmp_path / "y.tsk").read_bytes()
    # The plain compression writes other bytes: the options are what made the difference.
    with fsspec.open(str(tmp_path / "z.tsk"), "wt", compression="tessik", encoding="utf-8",
                     newline="") as f:
        f.write(TEXT)
    assert (tmp_path / "z.tsk").read_bytes() != path.read_bytes()
    # Readers get the codec and threads only (a reader given a level would refuse it).
    with fsspec.open(str(path), "rt", compression=name, encoding="utf-8", newline="") as f:
        assert f.read() == TEXT


def test_trained_codec_read_through_its_name_or_through_tessik_registered_again(tmp_path, trained):
    path = str(tmp_path / "x.txt.tsk")
    name = tessik.register_compression("legal", codec=trained)
    with fsspec.open(path, "wb", compression=name) as f:
        f.write(TEXT.encode())
    # The .tsk extension still means the plain compression, which refuses other assets.
    with pytest.raises(ValueError, match="fingerprint"):
        with fsspec.open(path, "rb", compression="infer") as f:
            f.read()
    with fsspec.open(path, "rb", compression="legal") as f:
        assert f.read() == TEXT.encode()
    tessik.register_compression("tessik", codec=trained)
    assert extensions["tsk"] == "tessik"
    with fsspec.open(path, "rb", compression="infer") as f:
        assert f.read() == TEXT.encode()
    # A second import does not undo it; registering "tessik" without options does.
    assert tessik._fsspec.register() and compr["tessik"].codec is trained
    tessik.register_compression("tessik")
    with pytest.raises(ValueError, match="fingerprint"):
        with fsspec.open(path, "rb", compression="tessik") as f:
            f.read()


@pytest.mark.parametrize("arguments, error, match", [
    ({"name": "gzip"}, ValueError, "not tessik's"),
    ({"name": ""}, ValueError, "name"),
    ({"name": b"x"}, TypeError, "name"),
    ({"level": 0}, ValueError, "level"),
    ({"level": "9"}, TypeError, "level"),
    ({"method": "fast"}, ValueError, "method"),
    ({"threads": 0}, ValueError, "threads"),
    ({"codec": "default"}, TypeError, "codec"),
])
def test_bad_registrations_are_refused_and_change_nothing(arguments, error, match):
    before = dict(compr)
    with pytest.raises(error, match=match):
        tessik.register_compression(**arguments)
    assert compr == before
