#!/usr/bin/env bash
# scn.exe with the bench variants against the native Linux scn: the example
# bench's page scanned through each library in every mode and depth, under
# Wine and natively, and each pair of PNM files byte for byte the same.
# Usage: check_bench_scans.sh WINE SCN_EXE BENCH_DIR NATIVE_BUILD SOURCE_DIR
# (Wine's prefix and quiet settings come from the environment.)
set -euo pipefail
wine=$1 scn_exe=$2 bench_dir=$3 native=$4 source=$5
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"

# A path as scn.exe takes it: Wine's Z: drive is the Unix root (a bare
# /work/... would read as a Windows-style option).
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

failures=0
scans=0
for library in SP_SCSI SP_QZUSB SP_USB; do
  for mode in lineart:1 grey:8 grey:16 colour:24 colour:48; do
    args=(scan --mode "${mode%%:*}" --bits "${mode#*:}" -r 100 --no-progress)
    name=$library-${mode%%:*}-${mode#*:}
    if ! "$native/tools/scn" --bench "$source/examples/bench.json" "$native/lib$library.so" \
      "${args[@]}" -o "$name-linux.pnm" >linux.log 2>&1; then
      echo "FAILED: the native scan $name: $(tail -2 linux.log)" >&2
      failures=$((failures + 1))
      continue
    fi
    if ! "$wine" "$scn_exe" --bench "$(windows_path "$source/examples/bench.json")" \
      "$(windows_path "$bench_dir/$library.dll")" \
      "${args[@]}" -o "$name-wine.pnm" >wine.log 2>&1; then
      echo "FAILED: the scan $name under Wine: $(tail -2 wine.log)" >&2
      failures=$((failures + 1))
      continue
    fi
    if ! cmp "$name-linux.pnm" "$name-wine.pnm" >&2; then
      echo "FAILED: $name: the image under Wine differs from the native one" >&2
      failures=$((failures + 1))
    fi
    scans=$((scans + 1))
  done
done
[ "$failures" -eq 0 ] || { echo "$failures scan(s) failed" >&2; exit 1; }
echo "$scans scans under Wine, each byte for byte the native scan's image"
