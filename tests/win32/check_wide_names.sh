#!/usr/bin/env bash
# scn.exe under Wine with every name it is given outside the system's narrow
# code page: the library's path (the bench variants copied into such a
# folder), --bench, --record, the recording replayed, -o, --batch, and cmd's
# --out and -o, all in a folder "Scans Ünï 測試". Each opens as it does with
# ASCII names, to the same image, and the messages name the files in UTF-8
# (standard error is redirected here).
# Usage: check_wide_names.sh WINE SCN_EXE BENCH_DIR SOURCE_DIR WORK_DIR
set -euo pipefail
wine=$1 scn=$2 bench=$3 source=$4 work=$5
source "$(dirname "$0")/platform/wine_common.sh"
folder=$work/wide-names
files="$folder/Scans Ünï 測試"
rm -rf "$folder"
mkdir -p "$files/bench ü" "$folder/ascii"
cp "$bench"/*.dll "$files/bench ü/"
cp "$source/examples/bench.json" "$files/bench ü.json"
cp "$source/examples/bench.json" "$folder/ascii/bench.json"
scan=(scan --vendor ACME -r 50 --area 0,0,40,25 --no-progress)

# run NAME ARGS...: scn.exe with ARGS, its output in NAME.out and NAME.err;
# fails unless it succeeds.
run() {
  local name=$1
  shift
  "$wine" "$scn" "$@" >"$folder/$name.out" 2>"$folder/$name.err" ||
    fail "$name: exit status $?: $(tr -d '\r' <"$folder/$name.err")"
}

run ascii --bench "$(windows "$folder/ascii/bench.json")" "$(windows "$bench/SP_SCSI.dll")" \
  "${scan[@]}" -o "$(windows "$folder/ascii/page.pnm")"
run wide --bench "$(windows "$files/bench ü.json")" --record "$(windows "$files/séance 測.scnrec")" \
  "$(windows "$files/bench ü/SP_SCSI.dll")" "${scan[@]}" -o "$(windows "$files/page ü 測.pnm")"
cmp "$folder/ascii/page.pnm" "$files/page ü 測.pnm" || fail "the image by wide names differs"
grep -q "written to Z:.*page ü 測.pnm" "$folder/wide.out" ||
  fail "the scan's line does not name page ü 測.pnm in UTF-8: $(cat "$folder/wide.out")"
[ -s "$files/séance 測.scnrec" ] || fail "nothing recorded into séance 測.scnrec"

# The recording replays, and a batch writes its pages, by such names.
run replay --bench "$(windows "$files/séance 測.scnrec")" "$(windows "$files/bench ü/SP_SCSI.dll")" \
  "${scan[@]}" -o "$(windows "$files/replay ü.pnm")"
cmp "$folder/ascii/page.pnm" "$files/replay ü.pnm" || fail "the replayed image differs"
run batch --bench "$(windows "$files/bench ü.json")" "$(windows "$files/bench ü/SP_SCSI.dll")" \
  scan --vendor FEEDER --source duplex -r 50 --area 0,0,40,25 --no-progress --batch "$(windows "$files/頁 %d.pnm")"
for page in 1 2 3 4 5 6; do
  [ -s "$files/頁 $page.pnm" ] || fail "the batch's page 頁 $page.pnm is missing"
done

# cmd: INQUIRY's data in written to such a file, a data-out phase read from one.
run inquiry --bench "$(windows "$files/bench ü.json")" "$(windows "$files/bench ü/SP_SCSI.dll")" \
  cmd --vendor ACME --cdb 120000002400 --in 36 -o "$(windows "$files/inquiry ü.bin")"
[ "$(head -c 12 "$files/inquiry ü.bin" | tail -c 4)" = ACME ] ||
  fail "inquiry ü.bin does not hold the INQUIRY data"
printf 'data-out' >"$files/out ü.bin"
"$wine" "$scn" --bench "$(windows "$files/bench ü.json")" "$(windows "$files/bench ü/SP_SCSI.dll")" \
  cmd --vendor ACME --cdb 3b0200000000000008 --out "$(windows "$files/out ü.bin")" \
  >"$folder/out.out" 2>"$folder/out.err" || true
grep -q "data out 8 bytes" "$folder/out.out" || fail "out ü.bin not read: $(cat "$folder/out.err")"

# A file that is not there is named in UTF-8.
if "$wine" "$scn" --bench "$(windows "$files/absent ü 測.json")" "$(windows "$bench/SP_SCSI.dll")" \
  list >"$folder/absent.out" 2>"$folder/absent.err"; then
  fail "a bench file that is not there was taken"
fi
grep -q "absent ü 測.json (--bench or SCN_BENCH)" "$folder/absent.err" ||
  fail "the missing bench file is not named in UTF-8: $(cat "$folder/absent.err")"
echo "ok: wide names"
