#!/usr/bin/env bash
# Fails when the window program exports a standard-library symbol that WebKit's or JavaScriptCore's library also
# defines: the libraries would then run the program's copy of that code on their own objects (in a sanitizer
# build, an instrumented copy that aborts the window on JavaScriptCore's objects, which carry no type information).
#
#   webkit_shared_code.sh <program>
set -euo pipefail
program=$1

# Defined dynamic symbols of the standard library (std::…, and the statics inside its functions), one a line.
std_symbols() { nm -D --defined-only "$1" | awk '{print $3}' | grep -E '^_Z(Z?NK?)?St' | sort -u || true; }

libraries=$(ldd "$program" | awk '$1 ~ /^lib(webkit2gtk|javascriptcoregtk)-/ {print $3}' | tr '\n' ' ')
if [ "$(wc -w <<<"$libraries")" -ne 2 ]; then
  echo "expected $program to load WebKit's and JavaScriptCore's libraries, found: ${libraries:-none}" >&2
  exit 1
fi
theirs=$(for library in $libraries; do std_symbols "$library"; done | sort -u)
if [ -z "$theirs" ]; then
  echo "read no standard-library symbol from $libraries: nothing to compare with" >&2
  exit 1
fi
ours=$(std_symbols "$program")
shared=$(comm -12 <(echo "$ours") <(echo "$theirs") | grep . || true)
if [ -n "$shared" ]; then
  echo "$program exports standard-library code that WebKit's libraries also define:" >&2
  c++filt <<<"$shared" >&2
  exit 1
fi
echo "no standard-library code shared with: $libraries"
