"""Entry point for ``python -m tessik``."""

import signal
import sys

# While the command line loads, Ctrl-C is only noted: a KeyboardInterrupt raised
# inside the import machinery can land in one of its callbacks, where Python
# prints "Exception ignored" and goes on, and the program would then run to the
# end as if not interrupted. A Ctrl-C ignored from the start stays ignored.
_interrupted: list[int] = []
_early = signal.getsignal(signal.SIGINT) is signal.default_int_handler
if _early:
    signal.signal(signal.SIGINT, lambda signum, frame: _interrupted.append(signum))
try:
    from tessik.cli import main
except KeyboardInterrupt:  # Ctrl-C while the command line is still loading
    _interrupted.append(signal.SIGINT)
finally:
    if _early:
        signal.signal(signal.SIGINT, signal.default_int_handler)
if _interrupted:
    sys.stderr.write("tessik: interrupted\n")
    sys.exit(130)

# Guarded so that importing the module (as tools that inspect a package do) does not run the command line.
if __name__ == "__main__":
    try:
        _status = main()
    except KeyboardInterrupt:  # after loading, before the command line's own handlers
        sys.stderr.write("tessik: interrupted\n")
        sys.exit(130)
    sys.exit(_status)
