"""Command-line faults found by trying to break it, each made to happen."""

import os
import subprocess

import pytest

import tessik

from test_cli import COMMAND, ENV


@pytest.mark.parametrize("argv", [["-f", "zero"], ["-f", "-k", "zero"]])
def test_a_device_is_not_compressed_beside_itself(tmp_path, argv):
    # Without the check, tessik read /dev/zero for ever into zero.tsk (gzip, xz and zstd skip it).
    # -f: even then (as for gzip), and past the check on symbolic links that the name is here.
    (tmp_path / "zero").symlink_to(os.devnull.replace("null", "zero"))
    proc = subprocess.run([*COMMAND, *argv], cwd=tmp_path, env=ENV, capture_output=True, timeout=30)
    assert proc.returncode == 2 and b"zero: not a regular file; skipped" in proc.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["zero"]


@pytest.mark.parametrize("argv, status", [
    (["link.txt"], 2),
    (["-k", "link.txt"], 2),
    (["-d", "link.txt.tsk"], 2),
    (["-f", "link.txt"], 0),  # -f follows the link, as gzip's and xz's do
])
def test_a_symbolic_link_is_not_replaced_unless_forced(tmp_path, argv, status):
    # Without the check, 'tessik link.txt' removed the link and left a compressed copy of its target.
    (tmp_path / "target.txt").write_bytes(b"words in the target file\n" * 50)
    (tmp_path / "target.txt.tsk").write_bytes(tessik.compress_tsk(b"packed words\n" * 50))
    (tmp_path / "link.txt").symlink_to("target.txt")
    (tmp_path / "link.txt.tsk").symlink_to("target.txt.tsk")
    names = sorted(p.name for p in tmp_path.iterdir())
    proc = subprocess.run([*COMMAND, *argv], cwd=tmp_path, env=ENV, capture_output=True, timeout=60)
    assert proc.returncode == status, proc.stderr
    if status:
        assert b"is a symbolic link; skipped" in proc.stderr
        assert sorted(p.name for p in tmp_path.iterdir()) == names
    else:
        assert tessik.decompress_tsk((tmp_path / "link.txt.tsk").read_bytes()) == b"words in the target file\n" * 50


# A Ctrl-C raised where Python swallows exceptions (as it does in the import
# machinery's callbacks): here while tessik.cli loads, by a finder that drops it.
SWALLOWED = """
import os, runpy, signal, sys
class Finder:
    def find_spec(self, name, path=None, target=None):
        if name == "tessik.cli":
            try:
                signal.raise_signal(signal.SIGINT)
            except BaseException:
                pass
        return None
sys.meta_path.insert(0, Finder())
runpy.run_module("tessik", run_name="__main__")
"""


def test_ctrl_c_while_loading_is_not_lost(tmp_path):
    (tmp_path / "a.txt").write_bytes(b"some words\n" * 100)
    proc = subprocess.run([*COMMAND[:2], "-c", SWALLOWED, "-k", "a.txt"], cwd=tmp_path, env=ENV,
                          capture_output=True, timeout=60)
    assert (proc.returncode, proc.stderr) == (130, b"tessik: interrupted\n")
    assert not (tmp_path / "a.txt.tsk").exists()
