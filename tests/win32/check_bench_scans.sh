#!/usr/bin/env bash
# scn.exe with the bench variants against the native Linux scn: the example
# bench's page scanned through each library in every mode and depth, under
# Wine and natively, and each pair of PNM files byte for byte the same; a PDF
# under Wine sound and of the native scan's pixels, JPEG and TIFF refused.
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
# The formats of the Windows build: a PDF, its images lossless there, sound
# to qpdf and holding the native scan's pixels; JPEG and TIFF, which need
# libraries Debian has no Windows builds of, refused before the scan.
args=(scan --mode grey -r 100 --no-progress)
if "$wine" "$scn_exe" --bench "$(windows_path "$source/examples/bench.json")" \
  "$(windows_path "$bench_dir/SP_SCSI.dll")" "${args[@]}" -o page-wine.pdf >wine.log 2>&1 &&
  "$native/tools/scn" --bench "$source/examples/bench.json" "$native/libSP_SCSI.so" \
    "${args[@]}" --pdf-images flate -o page-linux.pdf >linux.log 2>&1 &&
  qpdf --check page-wine.pdf >qpdf.log 2>&1; then
  for side in wine linux; do
    qpdf --show-object=4 --filtered-stream-data "page-$side.pdf" >"page-$side.samples"
  done
  cmp page-wine.samples page-linux.samples >&2 ||
    { echo "FAILED: the PDF under Wine holds other pixels than the native one" >&2; failures=$((failures + 1)); }
else
  echo "FAILED: a PDF under Wine: $(tail -2 wine.log) $(tail -2 qpdf.log 2>/dev/null)" >&2
  failures=$((failures + 1))
fi
for name in page.jpg page.tif; do
  set +e
  "$wine" "$scn_exe" --bench "$(windows_path "$source/examples/bench.json")" \
    "$(windows_path "$bench_dir/SP_SCSI.dll")" "${args[@]}" -o "$name" >wine.log 2>&1
  code=$?
  set -e
  if [ "$code" -ne 2 ] || ! grep -q "this build of scn has no" wine.log || [ -e "$name" ]; then
    echo "FAILED: $name under Wine: exit $code, $(tail -2 wine.log)" >&2
    failures=$((failures + 1))
  fi
done

[ "$failures" -eq 0 ] || { echo "$failures scan(s) failed" >&2; exit 1; }
echo "$scans scans under Wine, each byte for byte the native scan's image"
