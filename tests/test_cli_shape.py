"""The command line in the shape of gzip, xz and zstd: ``tessik [OPTIONS] [FILE...]``.

Driven as a user would, through ``python -m tessik`` in a subprocess: the forms
that must agree, several files per call and their exit status, levels,
threads, standard input and output, what is skipped and what is refused, and
what the output files keep of their inputs.
"""

import gzip
import os
import pty
import resource
import subprocess

import pytest

from tessik import container

from test_cli import COMMAND, ENV, TEXT, assert_user_error, run

A = TEXT.encode() * 20
B = "Second file: another text, with other words in it.\n".encode() * 30


@pytest.fixture
def folder(tmp_path):
    (tmp_path / "a.txt").write_bytes(A)
    (tmp_path / "b.txt").write_bytes(B)
    (tmp_path / "c.txt.tsk").write_bytes(container.compress(B))
    return tmp_path


def listing(folder):
    return sorted(p.name for p in folder.iterdir())


@pytest.mark.parametrize("argv, made", [
    (["a.txt", "b.txt"], {"a.txt.tsk": A, "b.txt.tsk": B}),
    (["-z", "a.txt"], {"a.txt.tsk": A}),
    (["--compress", "-k", "a.txt"], {"a.txt.tsk": A}),
    (["compress", "a.txt", "b.txt"], {"a.txt.tsk": A, "b.txt.tsk": B}),
    (["-d", "c.txt.tsk"], {"c.txt": B}),
    (["-dk", "c.txt.tsk"], {"c.txt": B}),
    (["decompress", "c.txt.tsk"], {"c.txt": B}),
    (["a.txt", "-o", "named.tsk"], {"named.tsk": A}),
])
def test_forms_make_the_same_files(folder, argv, made):
    before = listing(folder)
    proc = run(*argv, cwd=folder)
    assert proc.returncode == 0 and proc.stderr == b"" and proc.stdout == b""
    assert listing(folder) == sorted(before + list(made))
    for name, raw in made.items():
        data = (folder / name).read_bytes()
        assert data == (raw if name.endswith(".txt") else container.compress(raw))


@pytest.mark.parametrize("argv", [[], ["-"], ["compress"], ["-z", "-"], ["-c"]])
def test_standard_input_to_standard_output_when_compressing(argv):
    proc = run(*argv, input=A)
    assert proc.returncode == 0 and proc.stdout == container.compress(A)


@pytest.mark.parametrize("argv", [["-d"], ["-d", "-"], ["decompress"], ["-dc"]])
def test_standard_input_to_standard_output_when_decompressing(argv):
    proc = run(*argv, input=container.compress(A))
    assert proc.returncode == 0 and proc.stdout == A


def test_several_files_to_standard_output_are_one_after_another(folder):
    packed = run("-c", "a.txt", "b.txt", cwd=folder)
    assert packed.returncode == 0 and container.decompress(packed.stdout) == A + B
    (folder / "ab.tsk").write_bytes(packed.stdout)
    assert run("-dc", "ab.tsk", "c.txt.tsk", cwd=folder).stdout == A + B + B
    assert run("-t", "-", input=packed.stdout).returncode == 0


@pytest.mark.parametrize("argv, level", [
    (["-1", "-c"], 1), (["-9", "-c"], 9), (["-9c"], 9), (["-c3"], 3), (["-3", "-7", "-c"], 7),
    (["--fast", "-c"], 1), (["--best", "-c"], 9), (["-T0", "-2c"], 2), (["compress", "-4", "-c"], 4),
    (["-T", "1", "-6", "-c"], 6),
])
def test_level_flags(argv, level):
    proc = run(*argv, "-", input=A)
    assert proc.returncode == 0 and proc.stdout == container.compress(A, level)


@pytest.mark.parametrize("argv, fragment", [
    (["-19", "a.txt"], "no level 19"), (["-0", "a.txt"], "no level 0"),
    (["-10", "-c", "a.txt"], "no level 10"), (["-c19", "a.txt"], "no level 19"),
    (["compress", "-91", "a.txt"], "no level 91"),
    (["-T", "-1", "a.txt"], "-T"), (["-Tx", "a.txt"], "-T"), (["--threads", "two", "a.txt"], "--threads"),
    (["--bogus", "a.txt"], "--bogus"), (["-x", "a.txt"], "-x"),
    (["--method", "bogus", "a.txt"], "--method"),
    (["-q", "-v", "a.txt"], "not allowed"), (["-k", "--rm", "a.txt"], "not allowed"),
    (["-o", "x.tsk", "a.txt", "b.txt"], "one output"),
    # --rm removes an input only once its output is a file in place.
    (["--rm", "-c", "a.txt"], "--rm"), (["compress", "--rm", "-c", "a.txt"], "--rm"),
    (["--rm", "-o", "-", "a.txt"], "--rm"), (["-d", "--rm", "-c", "c.txt.tsk"], "--rm"),
    (["train", "a.txt", "-o", "-"], "-o FILE"),
])
def test_usage_errors_change_nothing(folder, argv, fragment):
    before = {p.name: p.read_bytes() for p in folder.iterdir()}
    proc = run(*argv, cwd=folder)
    assert_user_error(proc, fragment)
    assert proc.stdout == b""
    assert {p.name: p.read_bytes() for p in folder.iterdir()} == before


def test_threads_all_cores_and_one(folder):
    for threads in ("0", "1", str(len(os.sched_getaffinity(0)) + 3)):
        proc = run("-T", threads, "-c", "a.txt", cwd=folder)
        assert proc.returncode == 0 and proc.stdout == container.compress(A)


@pytest.mark.parametrize("argv, status, said, made", [
    # A file that already ends in .tsk is not compressed again, unless asked.
    (["c.txt.tsk"], 2, ["c.txt.tsk: already ends in .tsk"], []),
    (["-q", "c.txt.tsk"], 2, [], []),
    (["-f", "c.txt.tsk"], 0, [], ["c.txt.tsk.tsk"]),
    (["compress", "c.txt.tsk", "a.txt"], 2, ["c.txt.tsk: already ends in .tsk"], ["a.txt.tsk"]),
    (["-d", "b.txt"], 2, ["b.txt: name does not end in .tsk"], []),
    (["sub"], 2, ["sub: is a directory"], []),
    # An error outranks a warning, whatever the order; the other files are done.
    (["missing.txt", "c.txt.tsk"], 1, ["missing.txt: No such file", "c.txt.tsk: already"], []),
    (["c.txt.tsk", "missing.txt", "a.txt"], 1, ["c.txt.tsk: already", "missing.txt: No such"],
     ["a.txt.tsk"]),
    (["-d", "bad.tsk", "c.txt.tsk", "b.txt"], 1, ["bad.tsk: not a .tsk file", "b.txt: name does"],
     ["c.txt"]),
])
def test_each_file_is_handled_and_the_worst_status_wins(folder, argv, status, said, made):
    (folder / "sub").mkdir()
    (folder / "bad.tsk").write_bytes(b"not compressed at all")
    before = listing(folder)
    proc = run(*argv, cwd=folder)
    assert proc.returncode == status
    lines = proc.stderr.decode().splitlines()
    assert len(lines) == len(said) and all(line.startswith(f"tessik: {fragment}")
                                           for line, fragment in zip(lines, said)), lines
    assert listing(folder) == sorted(before + made)


def test_compressed_data_is_not_written_to_a_terminal_nor_read_from_one(folder):
    primary, secondary = pty.openpty()
    try:
        to_tty = run("a.txt", "-c", cwd=folder, stdout=secondary)
        from_tty = subprocess.run([*COMMAND, "-d", "-"], stdin=secondary,
                                  stderr=subprocess.PIPE, env=ENV, timeout=60)
        no_file = subprocess.run(COMMAND, stdin=secondary, stderr=subprocess.PIPE,
                                 env=ENV, timeout=60)
    finally:
        os.close(primary)
        os.close(secondary)
    assert_user_error(to_tty, "refusing to write compressed data to a terminal")
    assert_user_error(from_tty, "refusing to read compressed data from a terminal")
    assert_user_error(no_file, "standard input is a terminal")


@pytest.mark.parametrize("data, fragment", [
    (gzip.compress(b"a gzip file, not tessik", mtime=0), "not a .tsk file"),
    (b"Plain text that was never compressed.\n", "not a .tsk file"),
    (bytes(4096), "not a .tsk file"),
    (b"", "truncated .tsk file: it is empty"),
    (container.MAGIC, "truncated"),
    (container.compress(A)[:-7], "truncated"),
])
@pytest.mark.parametrize("mode", ["-d", "-t", "-l"])
def test_errors_say_what_the_file_is(tmp_path, data, fragment, mode):
    (tmp_path / "x.tsk").write_bytes(data)
    proc = run(mode, "x.tsk", cwd=tmp_path)
    assert_user_error(proc, f"x.tsk: {fragment}" if fragment != "truncated" else fragment)
    assert listing(tmp_path) == ["x.tsk"]


def limit_memory():
    resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))


@pytest.mark.skipif(os.environ.get("TESSIK_SANITIZED") == "1",
                    reason="an address-space limit is not usable under AddressSanitizer")
@pytest.mark.parametrize("head", [b"", b"\x05\x00\x03"], ids=["zeros", "like-0.1.0"])
@pytest.mark.parametrize("from_stdin", [False, True], ids=["file", "stdin"])
def test_a_large_file_without_the_magic_is_refused_without_reading_it_whole(tmp_path, head,
                                                                            from_stdin):
    """Such a file is tried as a tessik 0.1.0 stream (read whole) only when small.

    Its first bytes either rule that out (zeros) or look like one; 3 GiB read
    whole would not fit the 1 GiB of address space the process gets.
    """
    big = tmp_path / "big.tsk"
    with open(big, "wb") as fp:
        fp.write(head)
        fp.truncate(3 * 2**30)  # sparse: takes no room on the disk
    with open(big, "rb") as stdin:
        proc = subprocess.run([*COMMAND, "-t", "-" if from_stdin else str(big)], env=ENV,
                              stdin=stdin, stderr=subprocess.PIPE, preexec_fn=limit_memory,
                              timeout=60)
    assert_user_error(proc, f"{'standard input' if from_stdin else big}: not a .tsk file")


def test_test_and_list_check_every_file(folder):
    good = folder / "good.tsk"
    good.write_bytes(container.compress(A))
    (folder / "bad.tsk").write_bytes(container.compress(A)[:-3])
    (folder / "empty.tsk").write_bytes(b"")
    names = ["bad.tsk", "good.tsk", "empty.tsk", "c.txt.tsk"]
    tested = run("-t", "-v", *names, cwd=folder)
    assert tested.returncode == 1
    lines = tested.stderr.decode().splitlines()
    assert [line.split(":")[1].strip() for line in lines] == names
    assert ["ok" in line for line in lines] == [False, True, False, True]
    listed = run("list", *names, cwd=folder)
    assert listed.returncode == 1 and len(listed.stderr.decode().splitlines()) == 2
    header, *rows, totals = listed.stdout.decode().splitlines()
    assert header.split()[0] == "streams"
    assert [row.split()[-1] for row in rows] == ["good.tsk", "c.txt.tsk"]
    assert totals.split()[3] == f"{len(A) + len(B):,}" and "2 files" in totals


@pytest.mark.parametrize("command", ["compress", "decompress"])
def test_output_keeps_the_mode_and_times_of_the_input(folder, command):
    src = folder / ("a.txt" if command == "compress" else "c.txt.tsk")
    src.chmod(0o640)
    times = (1_500_000_000_123_456_789, 1_234_567_890_987_654_321)
    os.utime(src, ns=times)
    assert run(command, src).returncode == 0
    out = folder / ("a.txt.tsk" if command == "compress" else "c.txt")
    st = out.stat()
    assert (st.st_mode & 0o7777, st.st_atime_ns, st.st_mtime_ns) == (0o640, *times)


@pytest.mark.parametrize("name, command", [
    ("n" * 237 + ".txt", "compress"),  # 241 bytes: the output has 245
    ("n" * 247 + ".txt", "compress"),  # 251 bytes: the output has 255, the longest name
    ("é" * 123 + "a.txt", "compress"),  # 251 bytes of UTF-8
    ("n" * 247 + ".txt.tsk", "decompress"),
])
def test_names_up_to_the_folders_limit(tmp_path, name, command):
    packed = command == "decompress"
    (tmp_path / name).write_bytes(container.compress(A) if packed else A)
    proc = run(command, name, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    out = tmp_path / (name[:-4] if packed else name + ".tsk")
    assert len(os.fsencode(out.name if not packed else name)) <= 255
    data = out.read_bytes()
    assert (data if packed else container.decompress(data)) == A
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([name, out.name])


def test_a_name_longer_than_the_folder_allows_is_an_error(tmp_path):
    name = "n" * 248 + ".txt"  # its output would have 256 bytes
    (tmp_path / name).write_bytes(A)
    proc = run(name, cwd=tmp_path)
    assert_user_error(proc, "File name too long")
    assert [p.name for p in tmp_path.iterdir()] == [name]


@pytest.mark.parametrize("limit, ok", [("64K", False), ("1M", True), ("1048576", True)])
def test_max_block_size_limits_what_a_reader_accepts(tmp_path, limit, ok):
    packed = tmp_path / "big.tsk"
    writer = container.TessikCompressor(block_size=2**20)
    packed.write_bytes(writer.compress(A * 40) + writer.flush())
    proc = run("-t", "--max-block-size", limit, packed)
    if ok:
        assert proc.returncode == 0, proc.stderr
    else:
        assert_user_error(proc, "max_block_size")


@pytest.mark.parametrize("bad", ["0", "12X", "-5", "M"])
def test_max_block_size_must_be_a_size(bad):
    assert_user_error(run("-t", f"--max-block-size={bad}", "x.tsk"), "--max-block-size")
