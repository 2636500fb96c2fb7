"""Files that appear only when complete (tessik._atomic), in-process."""

import os

import pytest

from tessik import _atomic


def parts(folder):
    return sorted(p.name for p in folder.iterdir() if p.name.endswith(_atomic.PART_SUFFIX))


@pytest.mark.parametrize("base", ["a.txt.tsk", "n" * 255, "é" * 127, "n" * 240 + "é" * 7, "\udcff" * 3])
def test_temporary_names_fit_the_folder(tmp_path, base):
    limit = _atomic.name_max(str(tmp_path))
    tmp = _atomic.temporary_name(str(tmp_path / base))
    name = os.path.basename(tmp)
    assert os.path.dirname(tmp) == str(tmp_path)
    assert name.startswith(".") and name.endswith(".part") and len(os.fsencode(name)) <= limit
    if base.isprintable():  # a name of valid UTF-8 is not cut inside a character
        os.fsencode(name).decode("utf-8")
    # The folder takes it: create and remove it.
    os.close(os.open(tmp, os.O_CREAT | os.O_EXCL | os.O_WRONLY))
    os.unlink(tmp)


def test_failure_keeps_the_old_file_and_leaves_nothing(tmp_path):
    target = tmp_path / "out"
    target.write_bytes(b"old")
    with pytest.raises(ZeroDivisionError):
        with _atomic.atomic_write(target, overwrite=True) as out:
            out.write(b"new, half written")
            1 / 0
    assert target.read_bytes() == b"old" and parts(tmp_path) == []
    # A name taken while the file was written is kept, without overwrite.
    with pytest.raises(FileExistsError):
        with _atomic.atomic_write(tmp_path / "late") as out:
            out.write(b"mine")
            (tmp_path / "late").write_bytes(b"theirs")
    assert (tmp_path / "late").read_bytes() == b"theirs" and parts(tmp_path) == []


def test_success_gives_mode_and_times_and_pending_files_can_be_removed(tmp_path):
    target = tmp_path / "out"
    times = (1_000_000_000_111_111_111, 1_200_000_000_222_222_222)
    with _atomic.atomic_write(target, mode=0o604, times_ns=times) as out:
        assert out.write(memoryview(b"abc" * 1000)[3:]) == 2997
        assert len(parts(tmp_path)) == 1 and not target.exists()
    st = target.stat()
    assert target.read_bytes() == b"abc" * 999
    assert (st.st_mode & 0o7777, st.st_atime_ns, st.st_mtime_ns) == (0o604, *times)
    # What a signal handler does while a file is being written.
    with pytest.raises(KeyboardInterrupt):
        with _atomic.atomic_write(tmp_path / "cut") as out:
            out.write(b"partial")
            _atomic.remove_pending()
            assert parts(tmp_path) == []
            raise KeyboardInterrupt
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out"]
