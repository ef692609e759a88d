"""`python -m tarnwick_stream`: the tape tools."""
import sys

from .cli import main

sys.exit(main())
