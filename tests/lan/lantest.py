"""Shared bits of the LAN test scripts: where the build is, and skipping when not root."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import lanharness  # noqa: E402

SKIP = 77  # CTest's SKIP_RETURN_CODE for these tests

BUILD_DIR = os.environ.get("LANPEEK_BUILD_DIR") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "build", "plain")
LANPEEK = os.path.join(BUILD_DIR, "bin", "lanpeek")


def main():
    if os.geteuid() != 0:
        print("LAN tests need root (network namespaces)", file=sys.stderr)
        sys.exit(SKIP)
    unittest.main(verbosity=2)
