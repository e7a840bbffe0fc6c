#!/usr/bin/env bash
# scnplatform.dll under Wine, through a host bound to it by its import library
# (platform_host.exe), with the variables named by paths that are not ASCII.
#   wine_platform.sh bench   WINE HOST SOURCE WORK: against bench.json here,
#     the transcript is bench.expected; a bench that cannot be read refuses.
#   wine_platform.sh machine WINE HOST SOURCE WORK: against Wine's own devices
#     (no scanner: every device path refused, no still-image device), recorded;
#     the recording replays to the same transcript.
set -euo pipefail
mode=$1 wine=$2 host=$3 source=$4 work=$5
source "$(dirname "$0")/wine_common.sh"
folder="$work/platform-$mode-Ünïcödé-测试"
rm -rf "$folder"
mkdir -p "$folder"

case $mode in
bench)
  cp "$source/tests/win32/platform/bench.json" "$folder/bänch.json"
  SCN_BENCH=$(windows "$folder/bänch.json") "$wine" "$host" >"$folder/transcript" 2>"$folder/errors"
  diff -u "$source/tests/win32/platform/bench.expected" "$folder/transcript" ||
    fail "the bench's answers differ from bench.expected"
  # A bench file that is not there refuses every request, the host's first
  # block among them: never the machine's devices in its place.
  SCN_BENCH=$(windows "$folder/missing.json") "$wine" "$host" >"$folder/refused" 2>"$folder/errors"
  # (the message of the refusal's error says why, for a library's log line)
  grep -qx "memory: error 2 (The system cannot find the file specified. scnplatform: SCN_BENCH=.*missing.json: .*; no device is served)" "$folder/refused" ||
    fail "a missing bench file is not refused: $(head -1 "$folder/refused")"
  grep -q "scnplatform: SCN_BENCH=.*missing.json: .*; no device is served" "$folder/errors" ||
    fail "no line says why the bench is refused: $(cat "$folder/errors")"
  ;;
machine)
  recording="$folder/séance.scnrec"
  SCN_RECORD=$(windows "$recording") "$wine" "$host" >"$folder/recorded" 2>"$folder/errors"
  [[ -s $recording ]] || fail "no recording written"
  grep -qx '\\\\.\\SCANNER0: error 2 (The system cannot find the file specified.)' "$folder/recorded" ||
    fail "Wine's answer for \\\\.\\SCANNER0 is not a refusal"
  grep -q "^still image: " "$folder/recorded" && ! grep -q "^still image: STI" "$folder/recorded" ||
    fail "the still-image framework lists a device"
  grep -q "open -> error 2" "$recording" || fail "the refusals are not in the recording"
  grep -q " list -> " "$recording" || fail "the still-image list is not in the recording"
  SCN_BENCH=$(windows "$recording") "$wine" "$host" >"$folder/replayed" 2>"$folder/errors"
  diff -u "$folder/recorded" "$folder/replayed" || fail "the replay answers differently"
  ;;
*) fail "no such mode: $mode" ;;
esac
echo "ok: $mode"
