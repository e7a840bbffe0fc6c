#!/usr/bin/env bash
# scnplatform.dll's export table is exactly its module definition's published
# names, each defined inside as scn_NAME (with the stdcall decoration in a
# 32-bit build), the importers' definition names the same functions, and the
# DLL needs no DLL but the system's.
#   check_platform_exports.sh OBJDUMP DEF IMPORT_DEF DLL
set -euo pipefail
objdump=$1 def=$2 imports=$3 dll=$4
fail() {
  echo "FAIL: $*"
  exit 1
}
entries() { sed -E -n 's/^[[:space:]]+([A-Za-z]+)(@[0-9]+)?(=([A-Za-z_@0-9]+))?[[:space:]]*$/\1|\2|\4/p' "$1"; }
published=$(entries "$def" | cut -d'|' -f1 | sort)
[[ -n $published ]] || fail "$def names no function"
while IFS='|' read -r name decoration internal; do
  [[ $internal == "scn_$name$decoration" ]] || fail "$name$decoration is defined as $internal"
done < <(entries "$def")
imported=$(entries "$imports" | cut -d'|' -f1 | sort)
[[ $imported == "$published" ]] || fail "the importers' definition differs: $(diff <(echo "$published") <(echo "$imported"))"
exported=$("$objdump" -p "$dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/s/^\s*\[ *[0-9]*\] \(.*\)$/\1/p' | sort)
[[ $exported == "$published" ]] || fail "the export table differs: $(diff <(echo "$published") <(echo "$exported"))"
dlls=$("$objdump" -p "$dll" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u | tr '\n' ' ')
[[ $dlls == "kernel32.dll msvcrt.dll " ]] || fail "it imports $dlls"
echo "ok: $(wc -l <<<"$published") functions exported by their published names"
