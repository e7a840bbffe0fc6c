#!/usr/bin/env bash
# Sessions of scn.exe through the bench variants under Wine, held against each
# other and, given a native build, against the native scn: the same session
# gives the same output, exit status and image whether served by the bench, by
# a recording made under Wine or by one made on Linux. The bench files and
# recordings are named by SCN_BENCH and SCN_RECORD, as Windows paths in a
# folder whose name is not ASCII.
#   wine_sessions.sh examples WINE SCN BENCH SOURCE WORK [NATIVE]
#     every recording in examples/recordings replays to the bench's session;
#     a changed session stops at its first difference, named as on Linux.
#   wine_sessions.sh cross WINE SCN BENCH SOURCE WORK NATIVE
#     a session recorded under Wine replays on Linux, and one recorded on
#     Linux (a 64-bit host) replays under Wine, at this build's width.
#   wine_sessions.sh faults WINE SCN BENCH SOURCE WORK NATIVE
#     the example fault bench's devices recover under Wine as on Linux.
#   wine_sessions.sh machine WINE SCN BENCH SOURCE WORK
#     without SCN_BENCH each variant serves Wine's own devices (none: the
#     device walk's refusals, an empty still-image list); that session is
#     recorded and replays to the same output.
set -euo pipefail
mode=$1 wine=$2 scn=$3 bench=$4 source=$5 work=$6 native=${7:-}
source "$(dirname "$0")/wine_common.sh"
folder="$work/sessions-$mode"
files="$folder/Ünïcödé-测试"
rm -rf "$folder"
mkdir -p "$files"

# The sessions: a name, the library, the bench file, the scan's filter; the
# recording in examples/recordings that was made of it.
sessions=(
  "SP_SCSI-flatbed SP_SCSI bench.json --vendor ACME"
  "SP_QZUSB-header SP_QZUSB bench.json --product Header"
  "SP_USB-stall SP_USB bench-faults.json --vendor STALL"
)
scan_options=(-r 50 --area 0,0,40,25 --no-progress)

# What a run printed, without what differs between runs of the same session:
# the seconds a scan took, the name its image was written to, line ends.
normal() { sed -e 's/\r$//' -e 's/, [0-9.]* s, written to .*$//' "$1"; }

# wine_scn NAME LIBRARY: scn.exe under Wine running command, its output in
# NAME.out, its errors in NAME.err and its exit status in NAME.status; the
# library is the bench variant, by its full path.
wine_scn() {
  local name=$1 library=$2
  local status=0
  "$wine" "$scn" "$(windows "$bench/$library.dll")" "${command[@]}" \
    >"$folder/$name.out" 2>"$folder/$name.err" || status=$?
  echo "$status" >"$folder/$name.status"
}
native_scn() {
  local name=$1 library=$2
  local status=0
  "$native/tools/scn" "$native/lib$library.so" "${command[@]}" \
    >"$folder/$name.out" 2>"$folder/$name.err" || status=$?
  echo "$status" >"$folder/$name.status"
}
# same A B WHAT: runs A and B printed the same, ended the same and wrote the
# same image (when there is one).
same() {
  diff -u <(normal "$folder/$1.out") <(normal "$folder/$2.out") >&2 || fail "$3: the output differs"
  cmp -s "$folder/$1.status" "$folder/$2.status" ||
    fail "$3: exit status $(cat "$folder/$1.status") against $(cat "$folder/$2.status")"
  if [[ -e $folder/$1.pnm || -e $folder/$2.pnm ]]; then
    cmp "$folder/$1.pnm" "$folder/$2.pnm" || fail "$3: the images differ"
  fi
}
succeeded() {
  [[ $(cat "$folder/$1.status") == 0 && -s $folder/$1.pnm ]] ||
    fail "$1 did not scan: $(cat "$folder/$1.err" "$folder/$1.out")"
}

case $mode in
examples)
  for session in "${sessions[@]}"; do
    read -r name library benchfile filter <<<"$session"
    cp "$source/examples/$benchfile" "$files/bänch-$name.json"
    cp "$source/examples/recordings/$name.scnrec" "$files/séance-$name.scnrec"
    command=(scan $filter "${scan_options[@]}" -o "$(windows "$folder/$name-bench.pnm")")
    SCN_BENCH=$(windows "$files/bänch-$name.json") wine_scn "$name-bench" "$library"
    succeeded "$name-bench"
    command=(scan $filter "${scan_options[@]}" -o "$(windows "$folder/$name-replay.pnm")")
    SCN_BENCH=$(windows "$files/séance-$name.scnrec") wine_scn "$name-replay" "$library"
    same "$name-bench" "$name-replay" "$name replayed under Wine"
    if [[ -n $native ]]; then
      command=(scan $filter "${scan_options[@]}" -o "$folder/$name-native.pnm")
      SCN_BENCH=$files/séance-$name.scnrec native_scn "$name-native" "$library"
      same "$name-native" "$name-replay" "$name replayed on Linux and under Wine"
    fi
  done
  # A changed session (another resolution) stops at its first difference:
  # the recording's line, what it holds, the device and what came.
  recording="$files/séance-SP_SCSI-flatbed.scnrec"
  command=(scan --vendor ACME -r 60 --area 0,0,40,25 --no-progress -o "$(windows "$folder/changed.pnm")")
  SCN_BENCH=$(windows "$recording") wine_scn changed SP_SCSI
  [[ $(cat "$folder/changed.status") != 0 ]] || fail "a changed session succeeded"
  difference=$(grep -m1 "^scnplatform: replay " "$folder/changed.err" | tr -d '\r') ||
    fail "a changed session does not name its difference: $(cat "$folder/changed.err")"
  [[ $difference == "scnplatform: replay $(windows "$recording"):"[0-9]*": expected ioctl "*" on \\\\.\\SCANNER0 got ioctl "* ]] ||
    fail "the difference is not named by the recording's Windows path, line and device: $difference"
  if [[ -n $native ]]; then
    command=(scan --vendor ACME -r 60 --area 0,0,40,25 --no-progress -o "$folder/changed-native.pnm")
    SCN_BENCH=$recording native_scn changed-native SP_SCSI
    # The same line, request recorded and difference; what came is written
    # in this build's layout (a 32-bit host pads its buffer otherwise).
    expected=$(grep -m1 "^scnplatform: replay " "$folder/changed-native.err")
    here=${difference#"scnplatform: replay $(windows "$recording")"}
    there=${expected#"scnplatform: replay $recording"}
    [[ ${here%% got *} == "${there%% got *}" && ${here##* (} == "${there##* (}" ]] ||
      fail "the difference is named otherwise than on Linux: $difference against $expected"
  fi
  ;;
cross)
  [[ -n $native ]] || fail "cross needs a native build"
  for session in "${sessions[@]}"; do
    read -r name library benchfile filter <<<"$session"
    cp "$source/examples/$benchfile" "$files/bänch-$name.json"
    # Recorded under Wine over the bench, every request traced too ...
    wine_recording="$files/wine-séance-$name.scnrec"
    command=(scan $filter "${scan_options[@]}" -o "$(windows "$folder/$name-wine.pnm")")
    SCN_BENCH=$(windows "$files/bänch-$name.json") SCN_RECORD=$(windows "$wine_recording") \
      SCN_TRACE=1 wine_scn "$name-wine" "$library"
    succeeded "$name-wine"
    grep -q "^trace CreateFile[AW] " "$folder/$name-wine.err" || fail "SCN_TRACE=1 traced nothing"
    # ... replays on Linux;
    command=(scan $filter "${scan_options[@]}" -o "$folder/$name-on-linux.pnm")
    SCN_BENCH=$wine_recording native_scn "$name-on-linux" "$library"
    same "$name-wine" "$name-on-linux" "$name recorded under Wine, replayed on Linux"
    # recorded on Linux (compressed) ...
    linux_recording="$files/linux-séance-$name.scnrec.gz"
    command=(scan $filter "${scan_options[@]}" -o "$folder/$name-linux.pnm")
    SCN_BENCH=$files/bänch-$name.json SCN_RECORD=$linux_recording native_scn "$name-linux" "$library"
    same "$name-wine" "$name-linux" "$name on Linux and under Wine"
    # ... replays under Wine.
    command=(scan $filter "${scan_options[@]}" -o "$(windows "$folder/$name-on-wine.pnm")")
    SCN_BENCH=$(windows "$linux_recording") SCN_REPLAY_OPTIONS=ignore-timeouts \
      wine_scn "$name-on-wine" "$library"
    same "$name-linux" "$name-on-wine" "$name recorded on Linux, replayed under Wine"
  done
  # SCN_REPLAY_OPTIONS is read: a word it does not know refuses the replay.
  command=(list)
  SCN_BENCH=$(windows "$linux_recording") SCN_REPLAY_OPTIONS=ïgnore wine_scn refused SP_USB
  grep -q "^scnplatform: .*SCN_REPLAY_OPTIONS: .*ïgnore" "$folder/refused.err" ||
    fail "an unknown replay option is not refused by name: $(cat "$folder/refused.err")"
  ;;
faults)
  # The example fault bench's devices, each failing once (unplugged and back,
  # a stalled transfer, UNIT ATTENTION, warming up), scanned through each
  # library: the same recovery under Wine as on Linux, said in the same words,
  # to the same image.
  [[ -n $native ]] || fail "faults needs a native build"
  cp "$source/examples/bench-faults.json" "$files/bänch-faults.json"
  for device in SP_SCSI:ACME SP_SCSI:RESET SP_QZUSB:QZBENCH SP_QZUSB:WARMUP SP_USB:STALL \
    SP_USB:STIBACK; do
    library=${device%%:*} vendor=${device#*:}
    command=(-v scan --vendor "$vendor" -r 50 --area 0,0,2in,2in --no-progress
      -o "$(windows "$folder/$vendor-wine.pnm")")
    SCN_BENCH=$(windows "$files/bänch-faults.json") wine_scn "$vendor-wine" "$library"
    succeeded "$vendor-wine"
    command=(-v scan --vendor "$vendor" -r 50 --area 0,0,2in,2in --no-progress -o "$folder/$vendor-linux.pnm")
    SCN_BENCH=$files/bänch-faults.json native_scn "$vendor-linux" "$library"
    same "$vendor-linux" "$vendor-wine" "$vendor through $library"
    diff -u <(normal "$folder/$vendor-linux.err") <(normal "$folder/$vendor-wine.err") >&2 ||
      fail "$vendor through $library: the recovery is told otherwise"
  done
  ;;
machine)
  for library in SP_SCSI SP_QZUSB SP_USB; do
    recording="$files/séance-$library.scnrec"
    command=(list)
    SCN_RECORD=$(windows "$recording") wine_scn "$library-machine" "$library"
    [[ -s $recording ]] || fail "$library: no recording written"
    SCN_BENCH=$(windows "$recording") wine_scn "$library-replay" "$library"
    same "$library-machine" "$library-replay" "$library: Wine's devices, replayed"
    diff -u <(tr -d '\r' <"$folder/$library-machine.err") <(tr -d '\r' <"$folder/$library-replay.err") >&2 ||
      fail "$library: the replay logs otherwise"
  done
  grep -q '^[0-9.]* 1 open -> error 2$' "$files/séance-SP_SCSI.scnrec" ||
    fail "the SCSI walk's refusals are not in the recording"
  grep -q 'QZUSBSC0$' "$files/séance-SP_QZUSB.scnrec" ||
    fail "the QZUSB walk is not in the recording"
  grep -q "^[0-9.]* 0 list -> " "$files/séance-SP_USB.scnrec" ||
    fail "the still-image list is not in the recording"
  ;;
*) fail "no such mode: $mode" ;;
esac
echo "ok: $mode"
