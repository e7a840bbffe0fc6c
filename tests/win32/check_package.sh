#!/usr/bin/env bash
# Makes the Windows package of a build (CPack) in a scratch folder and holds
# its file list against what the package promises (cmake/windows_package.cmake).
# Given --host, it then builds the example host from the unpacked package
# alone, as its README.txt says, with mingw (as C, and as C++ by the command
# for C++ hosts, which must need no DLL of mingw's runtime) and MSVC-style
# (clang as an MSVC compiler and lld-link, with the Windows SDK's few
# declarations it uses standing in from tests/win32/sdk), and runs them under
# Wine on the bench variants: each scans the window that scn.exe of the
# package scans to the same image.
# Usage: check_package.sh CPACK BUILD_DIR SOURCE_DIR [FILE...]
#          [--host WINE CC CXX OBJDUMP CLANG LLD_LINK SYSTEM_LIB_DIR MSVC_TARGET]
# (FILE: what else the package holds, e.g. bench/scnplatform.dll.)
set -euo pipefail
cpack=$1 build=$2 source=$3
shift 3
files=()
while [ $# -gt 0 ] && [ "$1" != --host ]; do
  files+=("$1")
  shift
done
host=()
[ $# -gt 0 ] && host=("${@:2}")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

"$cpack" --config "$build/CPackConfig.cmake" -B "$scratch" >"$scratch/log" 2>&1 || {
  cat "$scratch/log" >&2
  exit 1
}
zips=("$scratch"/*.zip)
[ ${#zips[@]} -eq 1 ] && [ -f "${zips[0]}" ] || { echo "FAILED: no single zip in $scratch" >&2; exit 1; }
top=$(basename "${zips[0]}" .zip)
actual=$(cd "$scratch" && cmake -E tar tf "${zips[0]}" | grep -v '/$' | sed "s|^$top/||" | sort)

expected=$(
  {
    printf '%s\n' SP_SCSI.dll SP_QZUSB.dll SP_USB.dll scn.exe README.txt LICENSE.txt THIRD-PARTY.txt include/scn/scn.h
    printf 'bench/%s\n' SP_SCSI.dll SP_QZUSB.dll SP_USB.dll
    for file in "${files[@]}"; do [ -z "$file" ] || echo "$file"; done
    printf 'lib/msvc/%s.lib\n' SP_SCSI SP_QZUSB SP_USB
    printf 'lib/mingw/lib%s.dll.a\n' SP_SCSI SP_QZUSB SP_USB
    (cd "$source" && ls examples/*.json examples/recordings/*.scnrec)
    echo examples/host/scan_host.c
  } | sort)
if [ "$actual" != "$expected" ]; then
  echo "FAILED: $(basename "${zips[0]}") differs from the promised list:" >&2
  diff <(echo "$expected") <(echo "$actual") >&2 || true
  exit 1
fi
echo "$(basename "${zips[0]}"): $(wc -l <<<"$actual") files, as promised"
[ ${#host[@]} -eq 8 ] || exit 0

wine=${host[0]} cc=${host[1]} cxx=${host[2]} objdump=${host[3]} clang=${host[4]} lld_link=${host[5]}
system=${host[6]} target=${host[7]}
fail() {
  echo "FAILED: $*" >&2
  exit 1
}
cd "$scratch"
cmake -E tar xf "${zips[0]}"
cd "$top"
mkdir mingw mingw-c++ msvc
"$cc" -I include examples/host/scan_host.c lib/mingw/libSP_SCSI.dll.a -static-libgcc \
  -o mingw/scan_host.exe || fail "the mingw build of the example host"
"$cxx" -I include -x c++ examples/host/scan_host.c -x none lib/mingw/libSP_SCSI.dll.a -static-libgcc \
  -static-libstdc++ -o mingw-c++/scan_host.exe || fail "the mingw C++ build of the example host"
for kind in mingw mingw-c++; do
  imports=$("$objdump" -p "$kind/scan_host.exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort | tr '\n' ' ')
  [ "$imports" = "kernel32.dll msvcrt.dll sp_scsi.dll user32.dll " ] ||
    fail "the $kind example host needs more than the system and SP_SCSI.dll: $imports"
done
safeseh=()
[[ $target == i686-* ]] && safeseh=(/safeseh:no)
"$clang" -x c --target="$target" -ffreestanding -O1 -Wall -Wextra -Werror -DSCAN_HOST_ENTRY \
  -isystem "$source/tests/win32/sdk" -I include -c examples/host/scan_host.c -o msvc/scan_host.obj ||
  fail "the MSVC-style compile of the example host"
"$lld_link" /nologo /entry:ScanHostEntry /subsystem:console /nodefaultlib "${safeseh[@]}" \
  /out:msvc/scan_host.exe msvc/scan_host.obj lib/msvc/SP_SCSI.lib "$system/libkernel32.a" \
  "$system/libuser32.a" || fail "the MSVC-style link of the example host"
"$wine" scn.exe --bench 'examples\bench.json' 'bench\SP_SCSI.dll' scan -r 100 --area 0,0,2in,1in \
  --mode grey --no-progress -o reference.pgm >scn.log 2>&1 || fail "scn.exe's scan: $(cat scn.log)"
for kind in mingw mingw-c++ msvc; do
  cp bench/*.dll "$kind/"
  (cd "$kind" && SCN_BENCH='..\examples\bench.json' "$wine" scan_host.exe >out.log 2>&1) ||
    fail "the $kind example host: $(tr -d '\r' <"$kind/out.log")"
  for line in "version 2.0.0.1" "inquiry: ACME     FlatScan 1200    1.20" \
    "scanned 20000 bytes in 2 READs (200 x 100 pixels, 20000 expected)"; do
    grep -q "^$line" "$kind/out.log" || fail "the $kind example host did not say \"$line\": $(cat "$kind/out.log")"
  done
  cmp <(tail -c 20000 reference.pgm) <(tail -c 20000 "$kind/scan_host.pgm") ||
    fail "the $kind example host's image differs from scn.exe's"
done
echo "the example host, built with mingw and MSVC-style from the package, scans as scn.exe does"
