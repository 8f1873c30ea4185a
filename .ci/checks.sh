#!/usr/bin/env bash
# Source checks that no compiler makes: no Windows-only 64-bit printf formats, and the code speaks
# for itself (no references to design documents in code, tests or file names).
# The patterns are written with character classes so that this file does not match itself.
set -euo pipefail
cd "$(dirname "$0")/.."
status=0
src_dirs=(windows_progs testing bench cmake scripts .ci CMakeLists.txt)
if grep -rnE '%I[6]4|I[6]4[dux]' "${src_dirs[@]}" 2>/dev/null; then
  echo "checks: a Windows 64-bit printf format was found; use PRId64" >&2
  status=1
fi
pattern='Par[t] [0-9]+\.[0-9]+|spe[c]ification|the spe[c]\b|spe[c] says|piec[e]-0'
if grep -rniE "$pattern" "${src_dirs[@]}" 2>/dev/null; then
  echo "checks: a reference to a design document was found in the sources" >&2
  status=1
fi
if git ls-files 2>/dev/null | grep -iE 'spe[c]\b|spe[c][._-]|piec[e]-0|par[t][-_ ]?[0-9]'; then
  echo "checks: a file name refers to a design document" >&2
  status=1
fi
exit $status
