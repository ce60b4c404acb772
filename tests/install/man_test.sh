#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Renders a man page as man(1) would and fails on any warning groff gives about it.
#   man_test.sh PAGE
set -euo pipefail
page=$1
out=$(MANWIDTH=80 man --warnings=w -l "$page" 2>&1 >/dev/null) || { echo "$out"; exit 1; }
if [ -n "$out" ]; then
  echo "man_test: $page renders with warnings:" >&2
  echo "$out" >&2
  exit 1
fi
text=$(MANWIDTH=80 man -l "$page" 2>/dev/null)
for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" EXAMPLES; do
  grep -q "^$section" <<<"$text" || { echo "man_test: no $section section in $page" >&2; exit 1; }
done
echo "man_test: $page renders cleanly"
