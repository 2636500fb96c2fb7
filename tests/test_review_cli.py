"""Command-line faults found by trying to break it, each made to happen."""

import os
import subprocess

import pytest

from test_cli import COMMAND, ENV


@pytest.mark.parametrize("argv", [["zero"], ["-k", "zero"], ["-f", "zero"]])
def test_a_device_is_not_compressed_beside_itself(tmp_path, argv):
    # Without the check, tessik read /dev/zero for ever into zero.tsk (gzip, xz and zstd skip it).
    (tmp_path / "zero").symlink_to(os.devnull.replace("null", "zero"))
    proc = subprocess.run([*COMMAND, *argv], cwd=tmp_path, env=ENV, capture_output=True, timeout=30)
    assert proc.returncode == 2 and b"zero: not a regular file; skipped" in proc.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["zero"]
