"""python3 -m corvane.batch: the same as the corvane-batch command."""
import sys

from .cli import main

if __name__ == "__main__":
    sys.exit(main())
