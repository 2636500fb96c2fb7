"""The command line, driven as a user would: ``python -m tessik`` in a subprocess."""

import os
import subprocess
import sys

import pytest

import tessik
from tessik import container

TEXT = ("\ufeff  Hello, World! The quick brown fox jumps over the lazy dog.\r\n"
        "À bientôt, señor. Ünïcödé — “quotes” and 日本語.\r\n\tThe quick brown fox again\n")


# The subprocess imports the same tessik package as this process, whatever the
# working directory: -P keeps the working directory off sys.path (a source
# checkout has a tessik/ folder without the compiled module) and PYTHONPATH
# points at the package this process loaded.
PKG_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(tessik.__file__)))
ENV = {**os.environ, "PYTHONPATH": os.pathsep.join(
    [PKG_PARENT] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])}


COMMAND = [sys.executable, "-P", "-m", "tessik"]


def run(*args, input=None, cwd=None, stdout=subprocess.PIPE):
    return subprocess.run([*COMMAND, *map(str, args)], input=input,
                          stdout=stdout, stderr=subprocess.PIPE, cwd=cwd, env=ENV, timeout=120)


def assert_user_error(proc, fragment, status=1):
    """One line on stderr that starts with "tessik: " and holds ``fragment``, and ``status``."""
    err = proc.stderr.decode()
    assert proc.returncode == status, err
    assert err.startswith("tessik: ") and err.count("\n") == 1, err
    assert fragment in err
    assert "Traceback" not in err


@pytest.mark.parametrize("raw", [TEXT.encode(), b"", b"word", b"   ", b"caf\xe9 latin-1\r\n\xff"],
                         ids=["mixed", "empty", "word", "spaces", "not-utf8"])
def test_file_round_trip_is_exact_and_keeps_input(tmp_path, raw):
    src = tmp_path / "a.txt"
    src.write_bytes(raw)
    proc = run("compress", src)
    assert proc.returncode == 0 and proc.stderr == b"" and proc.stdout == b""
    packed = (tmp_path / "a.txt.tsk").read_bytes()
    assert packed.startswith(container.MAGIC) and container.decompress(packed) == raw
    assert src.read_bytes() == raw  # input kept by default
    src.unlink()
    proc = run("decompress", tmp_path / "a.txt.tsk")
    assert proc.returncode == 0 and proc.stderr == b""
    assert src.read_bytes() == raw  # no newline translation, BOM kept
    assert (tmp_path / "a.txt.tsk").exists()


def test_stdin_stdout_pipe(tmp_path):
    packed = run("compress", "-", input=TEXT.encode())
    assert packed.returncode == 0 and container.decompress(packed.stdout) == TEXT.encode()
    restored = run("decompress", "-", input=packed.stdout)
    assert restored.returncode == 0 and restored.stdout == TEXT.encode()
    assert run("decompress", "-", "-o", "-", input=packed.stdout).stdout == TEXT.encode()
    src = tmp_path / "a.txt"
    src.write_bytes(TEXT.encode())
    assert run("compress", "-c", src).stdout == packed.stdout
    (tmp_path / "a.txt.tsk").write_bytes(packed.stdout)
    assert run("decompress", "-c", tmp_path / "a.txt.tsk").stdout == TEXT.encode()
    proc = run("compress", "-", "-o", tmp_path / "named.tsk", input=TEXT.encode())
    assert proc.returncode == 0 and proc.stdout == b""
    assert container.decompress((tmp_path / "named.tsk").read_bytes()) == TEXT.encode()


def test_bare_stream_of_version_0_1_0_still_decodes_with_a_notice(tmp_path):
    (tmp_path / "old.txt.tsk").write_bytes(tessik.compress(TEXT))
    proc = run("decompress", "old.txt.tsk", cwd=tmp_path)
    assert proc.returncode == 0 and b"0.1.0" in proc.stderr
    assert (tmp_path / "old.txt").read_bytes() == TEXT.encode()
    proc = run("decompress", "-q", "-c", "old.txt.tsk", cwd=tmp_path)
    assert proc.returncode == 0 and proc.stderr == b"" and proc.stdout == TEXT.encode()


@pytest.mark.parametrize("level", range(1, 10))
def test_level_flags_round_trip(tmp_path, level):
    proc = run("compress", f"-{level}", "-c", "-", input=TEXT.encode())
    assert proc.returncode == 0
    assert container.decompress(proc.stdout) == TEXT.encode()


def test_test_and_list(tmp_path):
    src = tmp_path / "a.txt"
    src.write_bytes(TEXT.encode() * 50)
    assert run("compress", src, "-q").returncode == 0
    packed = tmp_path / "a.txt.tsk"
    proc = run("test", packed)
    assert proc.returncode == 0 and proc.stdout == b"" and proc.stderr == b""
    assert b"ok" in run("test", "-v", packed).stderr
    listing = run("list", packed)
    assert listing.returncode == 0
    header, row = listing.stdout.decode().splitlines()
    fields = row.split()
    assert fields[:4] == ["1", "1", f"{packed.stat().st_size:,}", f"{len(TEXT.encode()) * 50:,}"]
    assert fields[6] == tessik.default_codec().fingerprint
    # -v names each block's method as well as its number.
    word = tmp_path / "w.txt.tsk"
    word.write_bytes(run("compress", src, "-c", "--method", "word").stdout)
    assert "block 0: method 3 (word), " in run("list", "-v", word).stdout.decode()
    # A damaged file fails both, and test writes nothing anywhere.
    data = bytearray(packed.read_bytes())
    data[len(data) // 2] ^= 0x10
    packed.write_bytes(bytes(data))
    before = sorted(os.listdir(tmp_path))
    assert_user_error(run("test", packed), "damaged")
    assert sorted(os.listdir(tmp_path)) == before
    cut = tmp_path / "cut.tsk"
    cut.write_bytes(bytes(data[:-5]))
    assert_user_error(run("list", cut), "truncated")


def test_rm_removes_input_only_after_success(tmp_path):
    src = tmp_path / "a.txt"
    src.write_text(TEXT, encoding="utf-8", newline="")
    assert run("compress", "--rm", src).returncode == 0
    assert not src.exists()
    assert run("decompress", "--rm", tmp_path / "a.txt.tsk").returncode == 0
    assert not (tmp_path / "a.txt.tsk").exists()
    assert src.read_bytes() == TEXT.encode()


@pytest.mark.parametrize("command, out_name", [("compress", "a.txt.tsk"),
                                                ("decompress", "a.txt"),
                                                ("train", "state.json")])
def test_existing_output_needs_force(tmp_path, command, out_name):
    (tmp_path / "a.txt").write_bytes(TEXT.encode())
    (tmp_path / "a.txt.tsk").write_bytes(tessik.compress(TEXT))
    src = "a.txt.tsk" if command == "decompress" else "a.txt"
    out = tmp_path / out_name
    out.write_bytes(b"precious")
    extra = ["-o", out_name] if command == "train" else []
    proc = run(command, src, *extra, cwd=tmp_path, stdout=subprocess.DEVNULL)
    assert_user_error(proc, "already exists")
    assert out.read_bytes() == b"precious"
    proc = run(command, src, *extra, "-f", cwd=tmp_path, stdout=subprocess.DEVNULL)
    assert proc.returncode == 0
    assert out.read_bytes() != b"precious"


@pytest.mark.parametrize("args, files, fragment", [
    (["compress", "missing.txt"], {}, "missing.txt: No such file"),
    (["decompress", "missing.tsk"], {}, "missing.tsk: No such file"),
    # A token count whose low 32 bits are negative cannot be decoded.
    (["decompress", "neg.tsk"], {"neg.tsk": b"\xff\xff\xff\xff\x0f\x00"}, "not a .tsk file"),
    (["decompress", "magic.tsk"], {"magic.tsk": container.MAGIC + b"\x01"}, "truncated"),
    (["decompress", "other.tsk"], {"other.tsk": container.MAGIC.replace(b"T", b"t")},
     "other.tsk: not a .tsk file"),
    (["compress", "a.txt", "-o", "no/such/dir/a.tsk"], {"a.txt": b"hi"}, "cannot write"),
    (["compress", "a.txt", "--vocab", "missing.vocab"], {"a.txt": b"hi"}, "cannot read vocabulary"),
    (["decompress", "-", "--router", "missing.json"], {}, "cannot read router"),
    (["test", "x.tsk", "--vocab", "missing.vocab"], {"x.tsk": b""}, "cannot read vocabulary"),
    (["train", "missing.txt"], {}, "missing.txt: No such file"),
    (["train", "a.txt", "-o", "no/such/dir/s.json"], {"a.txt": b"hi"}, "cannot write"),
])
def test_user_errors_are_one_line(tmp_path, args, files, fragment):
    for name, content in files.items():
        (tmp_path / name).write_bytes(content() if callable(content) else content)
    proc = run(*args, cwd=tmp_path, input=b"")
    assert_user_error(proc, fragment)


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize("to_stdout", [True, False])
def test_write_failure(tmp_path, to_stdout):
    src = tmp_path / "a.txt"
    src.write_bytes(TEXT.encode())
    if to_stdout:
        with open("/dev/full", "wb") as full:
            proc = run("compress", src, "-o", "-", stdout=full)
    else:
        proc = run("compress", src, "-o", "/dev/full", "-f")
    assert_user_error(proc, "cannot write")
    assert os.path.exists("/dev/full")


def test_train_writes_state_usable_with_router(tmp_path):
    corpus = tmp_path / "corpus.txt"
    corpus.write_bytes((TEXT * 20).encode())
    state = tmp_path / "state.json"
    proc = run("train", corpus, "-o", state, "-v")
    assert proc.returncode == 0 and b"router state in" in proc.stderr
    assert state.read_text().startswith("[")
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".")] == []
    # The trained state round-trips data when given to both sides, and only then.
    packed = run("compress", "-", "--router", state, input=TEXT.encode())
    assert packed.returncode == 0
    restored = run("decompress", "-", "--router", state, input=packed.stdout)
    assert restored.stdout == TEXT.encode()
    trained_print = tessik.Codec(router_path=str(state)).fingerprint
    assert_user_error(run("decompress", "-", input=packed.stdout), trained_print)
    # Quiet by default; stdin works as corpus.
    proc = run("train", "-", "-o", tmp_path / "s2.json", input=TEXT.encode())
    assert proc.returncode == 0 and proc.stdout == b"" and proc.stderr == b""
    assert (tmp_path / "s2.json").exists()
