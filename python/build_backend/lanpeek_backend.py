# SPDX-License-Identifier: MIT
"""setuptools' build backend, and a wheel of this pure-Python package without the `wheel`
package: Debian's python3-venv gives a fresh venv setuptools but not `wheel`, which
setuptools before 70.1 needs for a wheel, and without a package index it cannot be fetched.
"""

import base64
import hashlib
import os
import re
import zipfile

from setuptools import build_meta as _setuptools
from setuptools.build_meta import *  # noqa: F401,F403 (sdist, editable: setuptools' own)

_HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _has_wheel():
    try:
        import wheel  # noqa: F401
        return True
    except ImportError:
        return False


def _project():
    text = open(os.path.join(_HERE, "pyproject.toml"), encoding="utf-8").read()
    project = text.split("[project]", 1)[1].split("\n[", 1)[0]

    def field(name):
        return re.search(rf'^{name}\s*=\s*"([^"]*)"', project, re.M).group(1)

    scripts = text.split("[project.scripts]", 1)[1].split("\n[", 1)[0] \
        if "[project.scripts]" in text else ""
    entries = re.findall(r'^([\w-]+)\s*=\s*"([^"]+)"', scripts, re.M)
    return field("name"), field("version"), field("description"), field("requires-python"), entries


def _dist_info(directory):
    name, version, description, python, entries = _project()
    info = os.path.join(directory, f"{name}-{version}.dist-info")
    os.makedirs(info, exist_ok=True)
    with open(os.path.join(info, "METADATA"), "w", encoding="utf-8") as f:
        f.write(f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n"
                f"Summary: {description}\nLicense: MIT\nRequires-Python: {python}\n")
    with open(os.path.join(info, "WHEEL"), "w", encoding="utf-8") as f:
        f.write("Wheel-Version: 1.0\nGenerator: lanpeek_backend\nRoot-Is-Purelib: true\n"
                "Tag: py3-none-any\n")
    if entries:
        with open(os.path.join(info, "entry_points.txt"), "w", encoding="utf-8") as f:
            f.write("[console_scripts]\n" + "".join(f"{k} = {v}\n" for k, v in entries))
    return os.path.basename(info)


if not _has_wheel():
    def get_requires_for_build_wheel(config_settings=None):
        return []

    def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
        return _dist_info(metadata_directory)

    def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
        import tempfile
        name, version, *_ = _project()
        path = os.path.join(wheel_directory, f"{name}-{version}-py3-none-any.whl")
        records = []
        with tempfile.TemporaryDirectory() as tmp, \
                zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as whl:
            info = _dist_info(tmp)

            def add(arcname, data):
                whl.writestr(arcname, data)
                digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
                records.append(f"{arcname},sha256={digest.decode()},{len(data)}")

            package = os.path.join(_HERE, "lanpeek")
            for file in sorted(os.listdir(package)):
                if file.endswith(".py") or file == "py.typed":
                    add(f"lanpeek/{file}", open(os.path.join(package, file), "rb").read())
            for file in sorted(os.listdir(os.path.join(tmp, info))):
                add(f"{info}/{file}", open(os.path.join(tmp, info, file), "rb").read())
            records.append(f"{info}/RECORD,,")
            whl.writestr(f"{info}/RECORD", "\n".join(records) + "\n")
        return os.path.basename(path)
else:
    build_wheel = _setuptools.build_wheel
