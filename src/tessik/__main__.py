"""Entry point for ``python -m tessik``."""

import sys

from tessik.cli import main

sys.exit(main())
