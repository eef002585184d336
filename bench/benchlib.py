"""What the Python benchmarks share: pyserial (Debian's, also from a Python
of its own), the built binaries, and a bounded wait."""

import os
import sys
import time

try:
    import serial  # noqa: F401 (re-exported)
except ImportError:  # a Python of its own (pyenv, venv) next to Debian's
    sys.path.append("/usr/lib/python3/dist-packages")
    import serial  # noqa: F401

BIN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../build/bin")
QUILLMARD, QUILLMAR = os.path.join(BIN, "quillmard"), os.path.join(BIN, "quillmar")


def wait_for(pred, timeout=10, step=0.02):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return
        time.sleep(step)
    raise RuntimeError("timed out")
