#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The API reference builds without a single Doxygen warning: every public call, type, field
# and parameter is documented, and every reference in the comments resolves. Doxygen only
# checks the members of a documented file, so every header must carry a @file block.
#   api_docs_test.sh DOXYGEN DOXYFILE INCLUDE_DIR
set -euo pipefail
doxygen=$1 doxyfile=$2 include=$3
undocumented=$(grep -L '@file' "$include"/*.h || true)
if [ -n "$undocumented" ]; then
  echo "api_docs: no @file block in: $undocumented" >&2
  exit 1
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
{ cat "$doxyfile"; echo "OUTPUT_DIRECTORY = $tmp"; echo "WARN_LOGFILE = $tmp/warnings"; } |
  "$doxygen" - >/dev/null
if [ -s "$tmp/warnings" ]; then
  echo "api_docs: Doxygen warns about the public headers:" >&2
  cat "$tmp/warnings" >&2
  exit 1
fi
echo "api_docs: the public headers build into the reference without a warning"
