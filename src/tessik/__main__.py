"""Entry point for ``python -m tessik``."""

import sys

try:
    from tessik.cli import main
except KeyboardInterrupt:  # Ctrl-C while the command line is still loading
    sys.stderr.write("tessik: interrupted\n")
    sys.exit(130)

# Guarded so that importing the module (as tools that inspect a package do) runs nothing.
if __name__ == "__main__":
    sys.exit(main())
