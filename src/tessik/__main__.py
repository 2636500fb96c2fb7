"""Entry point for ``python -m tessik``."""

import sys

from tessik.cli import main

# Guarded so that importing the module (as tools that inspect a package do) runs nothing.
if __name__ == "__main__":
    sys.exit(main())
