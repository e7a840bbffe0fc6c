#!/usr/bin/env bash
# scnd judged by the eSCL clients others wrote: sane-airscan and SANE's escl
# backend (through scanimage), and curl for the protocol's own answers. Every
# check runs in a network namespace of its own with only loopback up; scnd
# listens there on 127.0.0.1 and stops at the end. SANE's configuration folder
# is the test's own (SANE_CONFIG_DIR); every client runs under timeout.
#   clients.sh BUILD SOURCE CHECK
#   CHECK: list, pixels, jobs, feeder, escl, bad-input
set -euo pipefail
build=$(realpath "$1")
source=$(realpath "$2")
check=$3

if [ -z "${SCND_TEST_INSIDE:-}" ]; then
  if [ "$(id -u)" = 0 ]; then
    enter=(unshare -n)
  elif unshare -rn true 2> /dev/null; then
    enter=(unshare -rn)
  else
    echo "no network namespace can be made here (not root, no user namespaces)"
    exit 77
  fi
  SCND_TEST_INSIDE=1 exec timeout 280 "${enter[@]}" bash "$0" "$@"
fi

ip link set lo up
scratch=$(mktemp -d)
scnd_pid=
cleanup() {
  if [ -n "$scnd_pid" ]; then kill "$scnd_pid" 2> /dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
export SANE_CONFIG_DIR=$scratch/config
mkdir "$SANE_CONFIG_DIR"
pixels=$source/tests/sane/pnm_pixels.py
scn=$build/tools/scn
port=18390

fail() {
  echo "FAILED: $*"
  [ -f "$scratch/scnd.err" ] && sed 's/^/scnd: /' "$scratch/scnd.err"
  exit 1
}

# start_scnd BENCH ARGS...: scnd on 127.0.0.1:$port (each scanner's own port
# after it), until its ready line; airscan.conf names every scanner it printed.
start_scnd() {
  local bench=$1
  shift
  "$build/scnd/scnd" --bench "$source/$bench" --listen "127.0.0.1:$port" --no-announce "$@" \
    > "$scratch/scnd.out" 2> "$scratch/scnd.err" &
  scnd_pid=$!
  for _ in $(seq 100); do
    grep -q '^ready: ' "$scratch/scnd.out" && break
    kill -0 "$scnd_pid" 2> /dev/null || fail "scnd ended before it was ready"
    sleep 0.1
  done
  grep -q '^ready: ' "$scratch/scnd.out" || fail "scnd not ready"
  echo airscan > "$SANE_CONFIG_DIR/dll.conf"
  {
    echo "[devices]"
    sed -n 's/^\(.*\): \(http[^ ]*\)$/"\1" = \2, eSCL/p' "$scratch/scnd.out"
    echo "[options]"
    echo "discovery = disable"
  } > "$SANE_CONFIG_DIR/airscan.conf"
}

# stop_scnd: SIGTERM ends scnd with status 0 (and, in an instrumented build,
# with no report of a leak or a race).
stop_scnd() {
  kill -TERM "$scnd_pid"
  local status=0
  wait "$scnd_pid" || status=$?
  scnd_pid=
  [ "$status" = 0 ] || fail "scnd ended with status $status"
}

# url DEVICE: the eSCL root scnd printed for LIBRARY:DEVICE.
url() { sed -n "s/^.*($1): \(http[^ ]*\)$/\1/p" "$scratch/scnd.out"; }
airscan() { echo "airscan:e$(printf %x "$(($(grep -n "($1):" "$scratch/scnd.out" | cut -d: -f1) - 1))"):$(grep "($1):" "$scratch/scnd.out" | sed 's/: http.*//')"; }

# same_as_scn DEVICE SCN-ARGS... -- SCANIMAGE-ARGS...: the page through
# sane-airscan and scnd, and scn scan's of the same window, pixel for pixel.
same_as_scn() {
  local device=$1 library=${1%%:*} name=${1#*:}
  shift
  local scn_args=() sane_args=()
  while [ "$1" != -- ]; do scn_args+=("$1"); shift; done
  shift
  sane_args=("$@")
  rm -f "$scratch/air.pnm" "$scratch/scn.pnm"
  timeout 60 scanimage -d "$(airscan "$device")" "${sane_args[@]}" --format=pnm \
    -o "$scratch/air.pnm" 2> "$scratch/air.err" ||
    { cat "$scratch/air.err"; fail "scanimage -d $(airscan "$device") ${sane_args[*]}"; }
  "$scn" -q --bench "$SCN_BENCH" "$build/lib$library.so" scan --device "$name" "${scn_args[@]}" \
    --no-progress -o "$scratch/scn.pnm" > /dev/null 2>&1 || fail "scn scan ${scn_args[*]}"
  "$pixels" "$scratch/air.pnm" "$scratch/scn.pnm" ||
    fail "$device through sane-airscan ${sane_args[*]} differs from scn scan ${scn_args[*]}"
  echo "$device ${sane_args[*]}: $("$pixels" --shape "$scratch/air.pnm"), as scn scan gives it"
}

case $check in
list)
  start_scnd examples/bench.json
  listed=$(timeout 30 scanimage -L)
  echo "$listed"
  for line in \
    "device \`airscan:e0:ACME FlatScan 1200 (SP_SCSI:SCANNER0)' is a eSCL ACME FlatScan 1200 (SP_SCSI:SCANNER0) ip=127.0.0.1" \
    "device \`airscan:e3:QZBENCH Header 1601 (SP_QZUSB:QZUSB0)' is a eSCL QZBENCH Header 1601 (SP_QZUSB:QZUSB0) ip=127.0.0.1" \
    "device \`airscan:eb:FEEDER USB Duplex ADF (SP_USB:Usbscan4)' is a eSCL FEEDER USB Duplex ADF (SP_USB:Usbscan4) ip=127.0.0.1"; do
    grep -qxF "$line" <<< "$listed" || fail "scanimage -L does not list: $line"
  done
  [ "$(grep -c "^device \`airscan:" <<< "$listed")" = 12 ] || fail "scanimage -L lists other than 12"
  # The feeders' sources as sane-airscan builds them from the capabilities.
  timeout 30 scanimage -d "$(airscan SP_USB:Usbscan4)" -A | grep -qF -- "--source Flatbed|ADF|ADF Duplex" ||
    fail "the duplex feeder's sources"
  timeout 30 scanimage -d "$(airscan SP_SCSI:SCANNER0)" -A | grep -qF -- "--source Flatbed [Flatbed]" ||
    fail "the flatbed's source"
  stop_scnd
  ;;
pixels)
  export SCN_BENCH=$source/examples/bench.json
  start_scnd examples/bench.json
  # A scanner of each library, colour and grey, the whole bed and a window.
  for device in SP_SCSI:SCANNER0 SP_QZUSB:QZUSB2 SP_USB:Usbscan0; do
    same_as_scn "$device" -m colour -r 100 -- --mode Color --resolution 100
    same_as_scn "$device" -m grey -r 75 --area 1in,1in,2in,1in -- \
      --mode Gray --resolution 75 -l 25.4 -t 25.4 -x 50.8 -y 25.4
  done
  same_as_scn SP_SCSI:SCANNER3 -m grey -r 150 -- --mode Gray --resolution 150
  stop_scnd
  ;;
*)
  echo "unknown check $check"
  exit 2
  ;;
esac
