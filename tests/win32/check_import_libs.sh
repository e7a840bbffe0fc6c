#!/usr/bin/env bash
# Holds the import libraries of the Windows package against the module
# definition: the symbols that an MSVC import library defines are the
# definition's export names (with the underscore a 32-bit MSVC compiler puts
# before a plain C name), each also as __imp_NAME; those of a mingw import
# library are this toolchain's names of the same functions.
# Usage: check_import_libs.sh DEF MINGW_DEF NM 32|64 MSVC_LIB... -- MINGW_LIB...
set -euo pipefail
def=$1 mingw_def=$2 nm=$3 width=$4
shift 4
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

# The first name of each export line of a module definition.
names() {
  sed -e 's/;.*//' "$1" | awk 'found && NF { print $1 } /^EXPORTS$/ { found = 1 }' | sed 's/=.*//'
}
decorate() {  # the symbol a compiler of the width gives a name
  if [ "$width" = 32 ]; then sed -E "s/^([^?])/$1\\1/"; else cat; fi
}

compare() {  # library, expected symbols
  local actual missing extra
  actual=$("$nm" --defined-only --format=just-symbols "$1" 2>/dev/null |
    grep -vE ':$|^$|^\.|^__IMPORT_DESCRIPTOR_|^__NULL_IMPORT_DESCRIPTOR$|_NULL_THUNK_DATA$|^_*head_|_iname$|^fthunk$|^hname$' |
    sort -u)
  missing=$(comm -23 <(sort -u <<<"$2") <(echo "$actual"))
  extra=$(comm -13 <(sort -u <<<"$2") <(echo "$actual"))
  [ -z "$missing" ] || fail "$(basename "$1") lacks: $(echo $missing)"
  [ -z "$extra" ] || fail "$(basename "$1") has besides: $(echo $extra)"
  echo "$(basename "$1"): $(wc -l <<<"$actual") symbols"
}

msvc=$(names "$def" | decorate _)
msvc_expected=$(printf '%s\n' $msvc; printf '__imp_%s\n' $msvc)
mingw=$(names "$mingw_def" | decorate _)
mingw_expected=$(printf '%s\n' $mingw; printf '__imp_%s\n' $mingw)
kind=msvc
for lib in "$@"; do
  if [ "$lib" = -- ]; then kind=mingw; continue; fi
  if [ $kind = msvc ]; then compare "$lib" "$msvc_expected"; else compare "$lib" "$mingw_expected"; fi
done
[ "$failures" -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
echo "the import libraries name exactly the module definition's exports"
