"""Names and ranges that the module, the container and the command line share."""

from __future__ import annotations

# The codec methods by name, with the number each carries in a container's
# block frames (the method byte). Numbers are never reused.
METHOD_NUMBERS = {"classic": 0, "context": 1, "mix": 2, "word": 3}
METHODS = tuple(METHOD_NUMBERS)
METHOD_NAMES = {number: name for name, number in METHOD_NUMBERS.items()}
# Not a method of its own: the container picks one of METHODS for each block.
AUTO_METHOD = "auto"

# Compression levels of the classic method (the context method has none).
LEVELS = range(1, 10)
MIN_LEVEL = LEVELS[0]
MAX_LEVEL = LEVELS[-1]
# The level used when none is given. Measured on the development
# texts (bench/run.py): level 5 is 7.3 % smaller than level 1 for about 1.15 to
# 1.4x its compress time and 1.1x its decompress time; level 9 gains only
# 0.3 % more for twice level 1's time, level 2 is 6.3 % for about 1.06x.
DEFAULT_LEVEL = 5
