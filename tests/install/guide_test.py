#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Every C example of the guide builds against the public headers and the library, so that the
guide cannot drift from the API. A fragment without main() becomes the body of one, its
#include lines going first.   guide_test.py CC INCLUDE_DIR LIBRARY GUIDE"""

import os
import re
import shlex
import subprocess
import sys
import tempfile

cc, include_dir, library, guide = sys.argv[1:5]
glib = shlex.split(subprocess.run(["pkg-config", "--cflags", "--libs", "glib-2.0"],
                                  capture_output=True, text=True, check=True).stdout)
blocks = re.findall(r"^```c\n(.*?)^```", open(guide, encoding="utf-8").read(), re.M | re.S)
if not blocks:
    sys.exit(f"guide_test: no C example in {guide}")
failed = 0
with tempfile.TemporaryDirectory() as tmp:
    for n, block in enumerate(blocks, 1):
        if "int main(" not in block:
            lines = block.splitlines()
            includes = [l for l in lines if l.startswith("#include")]
            body = [l for l in lines if not l.startswith("#include")]
            block = "\n".join(includes + ["int main(void) {"] + body + ["  return 0;", "}", ""])
        source = os.path.join(tmp, f"example{n}.c")
        open(source, "w", encoding="utf-8").write(block)
        r = subprocess.run([cc, "-std=c99", "-Wall", "-Wextra", "-Werror", "-I", include_dir,
                            source, "-o", source[:-2], library, *glib],
                           capture_output=True, text=True)
        if r.returncode != 0:
            failed += 1
            first = block.strip().splitlines()[0]
            print(f"guide_test: example {n} of {guide} ({first}) does not build:\n{r.stderr}",
                  file=sys.stderr)
if failed:
    sys.exit(1)
print(f"guide_test: the {len(blocks)} C examples of {guide} build")
