#!/usr/bin/env bash
# scnd judged by the eSCL clients others wrote: sane-airscan and SANE's escl
# backend (through scanimage), and curl for the protocol's own answers. Every
# check runs in a network namespace of its own with only loopback up (the
# discovery check adds a pair of virtual interfaces inside it); scnd listens
# there and stops at the end. SANE's configuration folder
# is the test's own (SANE_CONFIG_DIR); every client runs under timeout.
#   clients.sh BUILD SOURCE CHECK
#   CHECK: list, pixels, feeder, escl-backend, jobs, formats, discovery, tls, bad-input
set -euo pipefail
build=$(realpath "$1")
source=$(realpath "$2")
check=$3

if [ -z "${SCND_TEST_INSIDE:-}" ]; then
  source "$source/tests/support/network_namespace.sh"
  network_namespace m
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
# $listen and $announce (--no-announce unless set) change where and whether.
start_scnd() {
  local bench=$1
  shift
  "$build/scnd/scnd" --bench "$source/$bench" --listen "${listen:-127.0.0.1:$port}" \
    ${announce:---no-announce} "$@" \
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
    sed -n 's/^\(.*\): \(https*:[^ ]*\)$/"\1" = \2, eSCL/p' "$scratch/scnd.out"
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
url() { sed -n "s/^.*($1): \(https*:[^ ]*\)$/\1/p" "$scratch/scnd.out"; }
airscan() { echo "airscan:e$(printf %x "$(($(grep -n "($1):" "$scratch/scnd.out" | cut -d: -f1) - 1))"):$(grep "($1):" "$scratch/scnd.out" | sed 's/: http.*//')"; }

# settings [NAME=VALUE...]: ScanSettings XML; mode, res, format, source,
# duplex, region (X,Y,W,H in 1/300 inch) as given, the rest their defaults.
settings() {
  local mode=RGB24 res=100 format=image/png source=Platen duplex=false region=
  local arg
  for arg in "$@"; do local "$arg"; done
  printf '<?xml version="1.0" encoding="UTF-8"?>\n'
  printf '<scan:ScanSettings xmlns:scan="http://schemas.hp.com/imaging/escl/2011/05/03" '
  printf 'xmlns:pwg="http://www.pwg.org/schemas/2010/12/sm"><pwg:Version>2.0</pwg:Version>'
  if [ -n "$region" ]; then
    IFS=, read -r x y w h <<< "$region"
    printf '<pwg:ScanRegions><pwg:ScanRegion><pwg:ContentRegionUnits>escl:ThreeHundredthsOfInches'
    printf '</pwg:ContentRegionUnits><pwg:XOffset>%s</pwg:XOffset><pwg:YOffset>%s</pwg:YOffset>' "$x" "$y"
    printf '<pwg:Width>%s</pwg:Width><pwg:Height>%s</pwg:Height></pwg:ScanRegion></pwg:ScanRegions>' "$w" "$h"
  fi
  printf '<pwg:InputSource>%s</pwg:InputSource><scan:Duplex>%s</scan:Duplex>' "$source" "$duplex"
  printf '<scan:ColorMode>%s</scan:ColorMode><scan:XResolution>%s</scan:XResolution>' "$mode" "$res"
  printf '<scan:YResolution>%s</scan:YResolution><pwg:DocumentFormatExt>%s</pwg:DocumentFormatExt>' "$res" "$format"
  printf '</scan:ScanSettings>\n'
}

# post ROOT SETTINGS-ARGS...: POSTs the settings; prints the HTTP status and
# the job's Location.
post() {
  local root=$1
  shift
  settings "$@" > "$scratch/settings.xml"
  curl -s -o /dev/null -D "$scratch/post.head" --max-time 30 -H 'Content-Type: text/xml' \
    --data-binary @"$scratch/settings.xml" "$root/ScanJobs" || true
  local code location
  code=$(sed -n '1s/^HTTP\/1.1 \([0-9]*\).*/\1/p' "$scratch/post.head")
  location=$(tr -d '\r' < "$scratch/post.head" | sed -n 's/^Location: //p')
  echo "$code ${location:+${root%%/eSCL*}$location}"
}

# code URL [CURL-ARGS...]: the HTTP status of a request; its body goes to
# $body (/dev/null unless set).
code() {
  local url=$1
  shift
  curl -s -o "${body:-/dev/null}" -w '%{http_code}' --max-time 30 "$@" "$url" || true
}

# status ROOT: the scanner's status document.
status() { curl -s --max-time 5 "$1/ScannerStatus"; }

# airscan_scan LOG SCANIMAGE-ARGS... (-o FILE among them): scanimage through
# sane-airscan, at most 60 s, its debug log (which sane-airscan writes to
# standard output) and scanimage's messages in LOG. sane-airscan 0.99.27 has a race of its own
# at the end of a scan from the glass: scanimage has the whole page (sane_read
# at its end) and its sane_close asks for a cancel while the job's last
# NextDocument is in flight; when that 404 and the DELETE complete (the job
# DONE) before sane-airscan's event loop runs the cancel, the cancel is
# "skipped as job is almost done", marks the finished job CANCEL_DELAYED, and
# sane_close waits for ever. Exactly that hang is ended and the scan made
# again, up to three times more (on a loaded machine a scan made again meets
# the race about once in five); any other failure is the scan's.
airscan_scan() {
  local log=$1 attempt pid status waited
  shift
  for attempt in 1 2 3 4; do
    SANE_DEBUG_AIRSCAN=1 scanimage "$@" > "$log" 2>&1 &
    pid=$!
    for waited in $(seq 600); do
      kill -0 "$pid" 2> /dev/null || break
      # The hang's signature: the page whole, then the cancel skipped after DONE.
      awk '/->DEVICE_STM_DONE$/ { done = 1 }
        /cancel skipped as job is almost done/ && done { skipped = 1 }
        /API: sane_read\(\): End of file reached/ { whole = 1 }
        END { exit !(skipped && whole) }' "$log" && sleep 1 && break
      sleep 0.1
    done
    if ! kill -0 "$pid" 2> /dev/null; then
      status=0
      wait "$pid" || status=$?
      return "$status"
    fi
    kill -KILL "$pid" 2> /dev/null || true
    wait "$pid" 2> /dev/null || true
    [ "$waited" = 600 ] && { echo "scanimage $* took over 60 s"; return 1; }
    echo "sane-airscan hung in its own cancel race after the whole page (attempt $attempt)"
  done
  return 1
}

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
  airscan_scan "$scratch/air.err" -d "$(airscan "$device")" "${sane_args[@]}" --format=pnm \
    -o "$scratch/air.pnm" ||
    { tail -40 "$scratch/air.err"; fail "scanimage -d $(airscan "$device") ${sane_args[*]}"; }
  "$scn" -q --bench "$SCN_BENCH" "$build/lib$library.so" scan --device "$name" "${scn_args[@]}" \
    --no-progress -o "$scratch/scn.pnm" > /dev/null 2>&1 || fail "scn scan ${scn_args[*]}"
  "$pixels" "$scratch/air.pnm" "$scratch/scn.pnm" ||
    fail "$device through sane-airscan ${sane_args[*]} differs from scn scan ${scn_args[*]}"
  echo "$device ${sane_args[*]}: $("$pixels" --shape "$scratch/air.pnm"), as scn scan gives it"
}

case $check in
list)
  start_scnd examples/bench.json
  listed=$(timeout -k 5 30 scanimage -L)
  echo "$listed"
  for line in \
    "device \`airscan:e0:ACME FlatScan 1200 (SP_SCSI:SCANNER0)' is a eSCL ACME FlatScan 1200 (SP_SCSI:SCANNER0) ip=127.0.0.1" \
    "device \`airscan:e3:QZBENCH Header 1601 (SP_QZUSB:QZUSB0)' is a eSCL QZBENCH Header 1601 (SP_QZUSB:QZUSB0) ip=127.0.0.1" \
    "device \`airscan:eb:FEEDER USB Duplex ADF (SP_USB:Usbscan4)' is a eSCL FEEDER USB Duplex ADF (SP_USB:Usbscan4) ip=127.0.0.1"; do
    grep -qxF "$line" <<< "$listed" || fail "scanimage -L does not list: $line"
  done
  [ "$(grep -c "^device \`airscan:" <<< "$listed")" = 12 ] || fail "scanimage -L lists other than 12"
  # The feeders' sources as sane-airscan builds them from the capabilities.
  # Each program's whole output is taken before grep looks at it: grep -q
  # ends at its first match, and under pipefail the writer cut off by it
  # would fail the test.
  options=$(timeout -k 5 30 scanimage -d "$(airscan SP_USB:Usbscan4)" -A)
  grep -qF -- "--source Flatbed|ADF|ADF Duplex" <<< "$options" || fail "the duplex feeder's sources"
  options=$(timeout -k 5 30 scanimage -d "$(airscan SP_SCSI:SCANNER0)" -A)
  grep -qF -- "--source Flatbed [Flatbed]" <<< "$options" || fail "the flatbed's source"
  stop_scnd
  # One library by name and one by a path that is not there: its scanners
  # alone, the other said and passed over.
  start_scnd examples/bench.json --library SP_QZUSB --library "$scratch/libNONE.so"
  [ "$(grep -c ': http://127.0.0.1:' "$scratch/scnd.out")" = 4 ] &&
    grep -q '^ready: 4 scanners' "$scratch/scnd.out" || fail "--library SP_QZUSB: $(cat "$scratch/scnd.out")"
  grep -q "libNONE.so" "$scratch/scnd.err" || fail "the missing library is not said"
  stop_scnd
  echo "--library: one library's 4 scanners, a missing one said"
  ;;
pixels)
  export SCN_BENCH=$source/examples/bench.json
  start_scnd examples/bench.json
  # A scanner of each library, colour and grey, the whole bed and a window.
  # Every resolution offered, colour and grey, on a window of 1 x 0.5 inch.
  for res in 75 100 150 200 300 600 1200; do
    same_as_scn SP_QZUSB:QZUSB0 -m colour -r "$res" --area 1in,2in,1in,0.5in -- \
      --mode Color --resolution "$res" -l 25.4 -t 50.8 -x 25.4 -y 12.7
    same_as_scn SP_USB:Usbscan1 -m grey -r "$res" --area 1in,2in,1in,0.5in -- \
      --mode Gray --resolution "$res" -l 25.4 -t 50.8 -x 25.4 -y 12.7
  done
  for device in SP_SCSI:SCANNER0 SP_QZUSB:QZUSB2 SP_USB:Usbscan0; do
    same_as_scn "$device" -m colour -r 100 -- --mode Color --resolution 100
    same_as_scn "$device" -m grey -r 75 --area 1in,1in,2in,1in -- \
      --mode Gray --resolution 75 -l 25.4 -t 25.4 -x 50.8 -y 25.4
  done
  same_as_scn SP_SCSI:SCANNER3 -m grey -r 150 -- --mode Gray --resolution 150
  stop_scnd
  ;;
feeder)
  # A duplex feeder's sheets, fronts and backs in order, each as scn scan's
  # batch gives it; the batch ends at the empty feeder.
  export SCN_BENCH=$source/examples/bench.json
  start_scnd examples/bench.json
  for device in SP_SCSI:SCANNER4 SP_USB:Usbscan4; do
    mkdir "$scratch/air" "$scratch/scn"
    (cd "$scratch/air" && timeout -k 5 60 scanimage -d "$(airscan "$device")" --source "ADF Duplex" \
      --mode Gray --resolution 75 --batch=page%d.pnm > "$scratch/batch.out" 2>&1) ||
      { cat "$scratch/batch.out"; fail "sane-airscan's batch from $device"; }
    grep -qF "Document feeder out of documents" "$scratch/batch.out" ||
      { cat "$scratch/batch.out"; fail "the batch from $device did not end at the empty feeder"; }
    "$scn" -q "$build/lib${device%%:*}.so" scan --device "${device#*:}" --source duplex -m grey \
      -r 75 --no-progress --batch "$scratch/scn/page%d.pnm" > /dev/null 2>&1 || fail "scn's batch"
    [ "$(ls "$scratch/air" | wc -l)" = 6 ] || fail "$device: $(ls "$scratch/air" | wc -l) pages, not 6"
    for page in 1 2 3 4 5 6; do
      "$pixels" "$scratch/air/page$page.pnm" "$scratch/scn/page$page.pnm" ||
        fail "$device: page $page differs from scn scan's"
    done
    echo "$device: 6 pages through sane-airscan, as scn scan's batch gives them"
    rm -rf "$scratch/air" "$scratch/scn"
  done
  stop_scnd
  # A jam part way down sheet 2, a double feed of sheets 2 and 3, a cover
  # opened at sheet 2, a feeder empty from the start: SANE's status after the
  # pages before them, and the scanner's status names each.
  for row in "examples/bench-faults.json SP_SCSI:SCANNER2 ADF 1 jammed ScannerAdfJam ScannerAdfJam" \
    "examples/bench-faults.json SP_USB:Usbscan2 ADF_Duplex 2 jammed ScannerAdfJam ScannerAdfMultipickDetected" \
    "tests/scnd/bench-feeders.json SP_SCSI:SCANNER0 ADF 1 cover_is_open ScannerAdfDoorOpen ScannerAdfDoorOpen" \
    "tests/scnd/bench-feeders.json SP_SCSI:SCANNER1 ADF 0 out_of_documents ScannerAdfEmpty ScannerAdfEmpty"; do
    read -r bench device feed pages said adf reason <<< "$row"
    start_scnd "$bench"
    mkdir "$scratch/air"
    (cd "$scratch/air" && timeout -k 5 60 scanimage -d "$(airscan "$device")" --source "${feed/_/ }" \
      --resolution 75 --batch=page%d.pnm > "$scratch/batch.out" 2>&1) || true
    grep -qF "${said//_/ }" "$scratch/batch.out" ||
      { cat "$scratch/batch.out"; fail "$device: sane-airscan does not say ${said//_/ }"; }
    [ "$(ls "$scratch/air" | wc -l)" = "$pages" ] || fail "$device: not $pages pages before it"
    status "$(url "$device")" > "$scratch/status.xml"
    grep -qF "<scan:AdfState>$adf</scan:AdfState>" "$scratch/status.xml" &&
      grep -qF "<pwg:JobStateReason>$reason</pwg:JobStateReason>" "$scratch/status.xml" ||
      { cat "$scratch/status.xml"; fail "$device: the status does not name $reason"; }
    echo "$device: $pages pages, then \"${said//_/ }\"; the feeder $adf, the job's reason $reason"
    rm -rf "$scratch/air"
    stop_scnd
  done
  ;;
escl-backend)
  # SANE's escl backend asks /eSCL/ at the root of the port it is given: a
  # scanner of each library through its own port, pixel for pixel.
  export SCN_BENCH=$source/examples/bench.json
  start_scnd examples/bench.json
  echo escl > "$SANE_CONFIG_DIR/dll.conf"
  for device in SP_SCSI:SCANNER0 SP_QZUSB:QZUSB0 SP_USB:Usbscan1; do
    root=$(url "$device")
    echo "device ${root%/eSCL}" > "$SANE_CONFIG_DIR/escl.conf"
    timeout -k 5 60 scanimage -d "escl:${root%/eSCL}" --mode Color --resolution 100 --format=pnm \
      -o "$scratch/escl.pnm" 2> "$scratch/escl.err" ||
      { cat "$scratch/escl.err"; fail "SANE's escl backend from $device"; }
    "$scn" -q "$build/lib${device%%:*}.so" scan --device "${device#*:}" -m colour -r 100 \
      --no-progress -o "$scratch/scn.pnm" > /dev/null 2>&1 || fail "scn scan from $device"
    # It asks for PDF where it is offered (JPEG images inside): close, not
    # always equal; and it turns a page from the glass upside down.
    "$source/tests/scnd/image_close.py" "$scratch/scn.pnm" "$scratch/escl.pnm" 3 \
      --either-way-up > "$scratch/close.out" ||
      { cat "$scratch/close.out"; fail "$device through escl differs from scn scan's"; }
    echo "$device through SANE's escl backend: $(cat "$scratch/close.out")"
  done
  stop_scnd
  ;;
jobs)
  export SCN_BENCH=$source/examples/bench-faults.json
  start_scnd examples/bench-faults.json --job-timeout 2
  root=$(url SP_SCSI:SCANNER1)
  # One job at a time: a second is refused while the first holds the
  # scanner; DELETE frees it for the next at once.
  read -r first job <<< "$(post "$root")"
  [ "$first" = 201 ] && [[ $job == "$root"/ScanJobs/* ]] || fail "POST: $first $job"
  read -r second _ <<< "$(post "$root")"
  [ "$second" = 503 ] || fail "a second job: $second, not 503"
  [ "$(code "$job" -X DELETE)" = 200 ] || fail "DELETE of the job"
  grep -qF "<pwg:JobState>Canceled</pwg:JobState>" <<< "$(status "$root")" || fail "not cancelled"
  read -r again job <<< "$(post "$root")"
  [ "$again" = 201 ] || fail "a job after DELETE: $again"
  [ "$(body=$scratch/page.png code "$job/NextDocument")" = 200 ] || fail "NextDocument"
  # The page's last byte comes once the scanner is free: the next job at once.
  read -r right_after next_job <<< "$(post "$root")"
  [ "$right_after" = 201 ] || fail "a job right after the page: $right_after"
  [ "$(code "$next_job" -X DELETE)" = 200 ] || fail "DELETE of the job after the page"
  [ "$(code "$job/NextDocument")" = 404 ] || fail "NextDocument after the glass's one page is not 404"
  [ "$(code "$job/ScanImageInfo")" = 200 ] || fail "ScanImageInfo"
  echo "one job at a time (503), DELETE, one page from the glass then 404: as they should be"

  # A scanner warming up is waited out.
  read -r warm job <<< "$(post "$(url SP_QZUSB:QZUSB1)")"
  [ "$warm" = 201 ] && [ "$(code "$job/NextDocument")" = 200 ] || fail "the warming-up scanner"

  # Status while a large page streams to a slow client is answered at once;
  # the client going away mid-page ends the scan, and the scanner takes the
  # next job at once.
  root=$(url SP_SCSI:SCANNER1)
  read -r _ job <<< "$(post "$root" res=1200 mode=RGB48)"
  curl -s --limit-rate 100k -o /dev/null "$job/NextDocument" &
  slow=$!
  sleep 1
  took=$(curl -s -o "$scratch/status.xml" -w '%{time_total}' "$root/ScannerStatus")
  grep -qF "<pwg:State>Processing</pwg:State>" "$scratch/status.xml" || fail "not Processing"
  awk -v t="$took" 'BEGIN { exit !(t < 0.5) }' || fail "status took $took s while scanning"
  kill "$slow"
  wait "$slow" 2> /dev/null || true
  for _ in $(seq 50); do
    grep -qF "the client went away" <<< "$(curl -s "http://127.0.0.1:$port/api/scanners")" && break
    sleep 0.1
  done
  grep -qF "<pwg:JobState>Canceled</pwg:JobState>" <<< "$(status "$root")" ||
    fail "the scan did not end when its client went away"
  read -r next _ <<< "$(post "$root")"
  [ "$next" = 201 ] || fail "the job after a client went away: $next"
  echo "status in $took s while scanning; the client gone mid-page ends the scan"

  # A job whose pages nobody fetches ends after --job-timeout.
  sleep 3
  grep -qF "nobody fetched its pages" <<< "$(curl -s "http://127.0.0.1:$port/api/scanners")" ||
    fail "the unfetched job did not end"
  read -r after _ <<< "$(post "$root")"
  [ "$after" = 201 ] || fail "the job after the time-out: $after"
  echo "an unfetched job ends after its time-out, and the scanner is free"
  stop_scnd
  ;;
formats)
  # JPEG and PDF through the image writers, checked by others' programs.
  export SCN_BENCH=$source/examples/bench.json
  start_scnd examples/bench.json
  root=$(url SP_USB:Usbscan1)
  "$scn" -q "$build/libSP_USB.so" scan --device Usbscan1 -m colour -r 150 --no-progress \
    -o "$scratch/scn.pnm" > /dev/null 2>&1 || fail "scn scan"
  # Line art (BlackAndWhite1), which sane-airscan does not offer: a 1-bit PNG
  # equal to scn scan's.
  "$scn" -q "$build/libSP_USB.so" scan --device Usbscan1 -m lineart -r 150 --no-progress \
    -o "$scratch/scn.pbm" > /dev/null 2>&1 || fail "scn scan of line art"
  read -r _ job <<< "$(post "$root" format=image/png res=150 mode=BlackAndWhite1)"
  [ "$(body=$scratch/lineart.png code "$job/NextDocument")" = 200 ] || fail "a line art page"
  "$source/tests/scnd/image_close.py" "$scratch/scn.pbm" "$scratch/lineart.png" 0 ||
    fail "the line art page differs from scn scan's"
  # The capabilities whole, then grep (see list: grep -q under pipefail).
  capabilities=$(curl -s --max-time 30 "$root/ScannerCapabilities")
  grep -qF "<pwg:DocumentFormat>" <<< "$capabilities" || fail "no capabilities: $capabilities"
  if grep -qF "<pwg:DocumentFormat>image/jpeg<" <<< "$capabilities"; then
    read -r _ job <<< "$(post "$root" format=image/jpeg res=150)"
    [ "$(body=$scratch/page.jpg code "$job/NextDocument")" = 200 ] || fail "a JPEG page"
    djpeg -pnm "$scratch/page.jpg" > "$scratch/page.ppm" || fail "djpeg cannot read the page"
    "$source/tests/scnd/image_close.py" "$scratch/scn.pnm" "$scratch/page.ppm" 1.5 ||
      fail "the JPEG page is not close to scn scan's"
  else
    echo "this build's image writers have no JPEG: JPEG not offered"
    [ "$(code "$root/ScanJobs" --data-binary "$(settings format=image/jpeg)")" = 415 ] ||
      fail "JPEG asked of a build without it is not 415"
  fi
  if grep -qF "<pwg:DocumentFormat>application/pdf<" <<< "$capabilities"; then
    read -r _ job <<< "$(post "$root" format=application/pdf res=150 mode=Grayscale8)"
    [ "$(body=$scratch/page.pdf code "$job/NextDocument")" = 200 ] || fail "a PDF page"
    qpdf --check "$scratch/page.pdf" > /dev/null || fail "qpdf finds the PDF unsound"
    grep -q "^Pages: *1$" <<< "$(pdfinfo "$scratch/page.pdf")" || fail "the PDF has not one page"
    grep -qE "^ *1 +0 image +1275 +1755 +gray" <<< "$(pdfimages -list "$scratch/page.pdf")" ||
      { pdfimages -list "$scratch/page.pdf"; fail "the PDF's image"; }
  else
    echo "this build's image writers have no PDF: PDF not offered"
  fi
  echo "the pages of each format offered, as djpeg, qpdf and pdfimages read them"
  stop_scnd
  ;;
discovery)
  # avahi-daemon with a D-Bus of its own in this namespace, on a pair of
  # virtual interfaces (it leaves loopback alone); scnd listens on [::].
  for program in dbus-daemon avahi-daemon avahi-browse; do
    command -v "$program" > /dev/null || { echo "no $program here"; exit 77; }
  done
  ip link add va type veth peer name vb && ip link set va up && ip link set vb up ||
    { echo "no virtual interfaces can be made here"; exit 77; }
  mkdir -p /run/dbus /run/avahi-daemon
  mount -t tmpfs none /run/dbus && mount -t tmpfs none /run/avahi-daemon ||
    { echo "no private /run/dbus can be mounted here"; exit 77; }
  listen="[::]:$port"
  announce=" "
  # No responder at all: scnd serves and says so once.
  start_scnd examples/bench.json
  [ "$(curl -s -o /dev/null -w '%{http_code}' "$(url SP_SCSI:SCANNER0)/ScannerCapabilities")" = 200 ] ||
    fail "scnd does not serve without a responder"
  stop_scnd
  [ "$(grep -c "no mDNS responder" "$scratch/scnd.err")" = 1 ] ||
    fail "the missing responder is not said once: $(cat "$scratch/scnd.err")"
  dbus-daemon --system --fork --print-pid > "$scratch/dbus.pid" || fail "dbus-daemon"
  printf '[server]\nuse-ipv4=no\nuse-ipv6=yes\nallow-interfaces=va,vb\nenable-dbus=yes\n[publish]\npublish-workstation=no\n' \
    > "$scratch/avahi.conf"
  avahi-daemon -f "$scratch/avahi.conf" --no-drop-root --no-chroot -D || fail "avahi-daemon"
  trap 'avahi-daemon -k 2> /dev/null; kill "$(cat "$scratch/dbus.pid")" 2> /dev/null; cleanup' EXIT
  browse() {
    for _ in $(seq 50); do
      timeout 10 avahi-browse -rtp _uscan._tcp 2> /dev/null | grep '^=;va;' > "$scratch/browse" || true
      [ "$(wc -l < "$scratch/browse")" -ge 12 ] && return
      sleep 0.2
    done
    cat "$scratch/browse"
    fail "avahi-browse finds $(wc -l < "$scratch/browse") scanners, not 12"
  }
  start_scnd examples/bench.json
  browse
  duplex=$(grep 'FEEDER USB Duplex ADF' "$scratch/browse")
  for key in '"txtvers=1"' '"rs=eSCL"' '"ty=FEEDER USB Duplex ADF"' '"is=platen,adf"' '"duplex=T"' \
    '"cs=color,grayscale,binary"' '"pdl=image/' '"UUID=' '"adminurl=http://' '"vers='; do
    grep -qF "$key" <<< "$duplex" || fail "the duplex feeder's TXT has no $key: $duplex"
  done
  grep -qF ';_uscan._tcp;local;' <<< "$duplex" || fail "not _uscan._tcp"
  [ "$(grep -o '"UUID=[^"]*"' "$scratch/browse" | sort -u | wc -l)" = 12 ] || fail "UUIDs not one a scanner"
  grep -o '"UUID=[^"]*"' "$scratch/browse" | sort -u > "$scratch/uuids"
  # sane-airscan's own discovery finds them, and scans one it found.
  printf '[options]\ndiscovery = enable\n' > "$SANE_CONFIG_DIR/airscan.conf"
  # Its discovery waits a bounded time for answers: on a busy machine it may
  # list fewer, so it is asked up to three times.
  for _ in 1 2 3; do
    listed=$(timeout -k 5 60 scanimage -L)
    [ "$(grep -c "^device \`airscan:.* is a eSCL .* ip=fe80::" <<< "$listed")" = 12 ] && break
  done
  [ "$(grep -c "^device \`airscan:.* is a eSCL .* ip=fe80::" <<< "$listed")" = 12 ] ||
    { echo "$listed"; fail "sane-airscan's discovery does not find the 12 scanners"; }
  device=$(sed -n "s/^device \`\\(airscan:[^']*SP_QZUSB:QZUSB0)\\)'.*/\\1/p" <<< "$listed")
  airscan_scan "$scratch/found.err" -d "$device" --mode Gray --resolution 75 --format=pnm \
    -o "$scratch/found.pnm" || { tail -40 "$scratch/found.err"; fail "scanning $device as discovered"; }
  echo "avahi-browse and sane-airscan find 12 scanners with their TXT keys; $device scans"
  # The same UUIDs after a restart.
  stop_scnd
  start_scnd examples/bench.json
  # Just after the restart the responder's cache may still hold a service of
  # the scnd before (its goodbye takes a second to count): browsed again
  # until the set of UUIDs settles, up to ten seconds.
  for _ in $(seq 20); do
    browse
    grep -o '"UUID=[^"]*"' "$scratch/browse" | sort -u | cmp -s - "$scratch/uuids" && break
    sleep 0.5
  done
  grep -o '"UUID=[^"]*"' "$scratch/browse" | sort -u | cmp -s - "$scratch/uuids" ||
    { cat "$scratch/browse"; fail "the UUIDs changed across a restart"; }
  stop_scnd
  echo "the UUIDs are the same after a restart"
  ;;
tls)
  # HTTPS with a certificate made for the test; sane-airscan over https.
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$scratch/key.pem" -out "$scratch/cert.pem" \
    -days 1 -subj /CN=localhost > /dev/null 2>&1 || fail "openssl"
  export SCN_BENCH=$source/examples/bench.json
  start_scnd examples/bench.json --tls-cert "$scratch/cert.pem" --tls-key "$scratch/key.pem"
  root=$(url SP_SCSI:SCANNER0)
  [[ $root == https://127.0.0.1:* ]] || fail "scnd printed $root"
  [ "$(code "$root/ScannerCapabilities" --cacert "$scratch/cert.pem" --resolve "localhost:${root##*:}:127.0.0.1")" = 200 ] ||
    [ "$(code "$root/ScannerCapabilities" -k)" = 200 ] || fail "no HTTPS"
  [ "$(code "${root/https/http}/ScannerCapabilities")" = 000 ] || fail "plain HTTP answered on the TLS port"
  listed=$(timeout -k 5 30 scanimage -L)
  [ "$(grep -c "^device \`airscan:" <<< "$listed")" = 12 ] || { echo "$listed"; fail "sane-airscan over https"; }
  same_as_scn SP_SCSI:SCANNER0 -m colour -r 100 -- --mode Color --resolution 100
  stop_scnd
  ;;
bad-input)
  # Each answered with its status, and the server serving on after all of them.
  start_scnd examples/bench.json
  root=$(url SP_SCSI:SCANNER0)
  main=http://127.0.0.1:$port
  printf '<a>%.0s' $(seq 30000) > "$scratch/big.xml"  # over the body's limit
  head -c 10000000 /dev/zero > "$scratch/huge"
  head -c 40000 /dev/zero | tr '\0' a > "$scratch/header"
  while read -r expected what url args; do
    got=$(eval code "\"$url\"" "$args")
    [ "$got" = "$expected" ] || fail "$what: $got, not $expected"
    printf '%s %s\n' "$got" "$what"
  done << CASES
400 malformed-XML $root/ScanJobs --data-binary '<scan:ScanSettings><oops'
413 oversized-XML $root/ScanJobs --data-binary @$scratch/big.xml
400 resolution-0 $root/ScanJobs --data-binary "\$(settings res=0)"
400 region-outside-the-bed $root/ScanJobs --data-binary "\$(settings region=2000,0,1000,100)"
415 unknown-format $root/ScanJobs --data-binary "\$(settings format=image/gif)"
400 unknown-source $root/ScanJobs --data-binary "\$(settings source=Camera)"
400 feeder-of-a-flatbed $root/ScanJobs --data-binary "\$(settings source=Feeder)"
404 unknown-path $root/ScannerStatusX
404 unknown-scanner $main/eSCL/NoSuch/ScannerStatus
404 unknown-job $root/ScanJobs/nosuch/NextDocument
405 wrong-method $root/ScannerCapabilities -X DELETE
405 GET-of-ScanJobs $root/ScanJobs
405 POST-of-the-API $main/api/scanners -X POST
413 chunked-body-far-over-the-limit $root/ScanJobs -H 'Transfer-Encoding: chunked' --data-binary @$scratch/huge
431 headers-over-the-limit $root/ScannerStatus -H "X-Big: \$(cat $scratch/header)"
400 path-with-dot-dot $main/eSCL/../api/scanners --path-as-is
400 encoded-dot-dot $main/web/%2e%2e/%2e%2e/etc/passwd --path-as-is
CASES
  # A client sending a byte a second, and a thousand idle connections: the
  # others are answered at once all the while.
  own=${root#*127.0.0.1:}
  /usr/bin/python3 "$source/tests/scnd/connections.py" trickle "${own%%/*}" 4 &
  trickle=$!
  /usr/bin/python3 "$source/tests/scnd/connections.py" idle "$port" 1000 4 > "$scratch/idle.out" &
  idle=$!
  for _ in $(seq 100); do grep -q open "$scratch/idle.out" && break; sleep 0.1; done
  grep -q "1000 idle connections open" "$scratch/idle.out" || fail "the idle connections"
  took=$(curl -s -o /dev/null -w '%{time_total}' --max-time 5 "$main/api/scanners")
  awk -v t="$took" 'BEGIN { exit !(t > 0 && t < 1) }' || fail "the API took $took s beside 1000 idle connections"
  [ "$(code "$root/ScannerStatus")" = 200 ] || fail "status beside the trickling client"
  wait "$trickle" "$idle"
  echo "answered in $took s beside a trickling client and 1000 idle connections"
  read -r ok job <<< "$(post "$root")"
  [ "$ok" = 201 ] && [ "$(code "$job/NextDocument")" = 200 ] || fail "a scan after all that"
  echo "and a scan after all that"
  stop_scnd
  ;;
*)
  echo "unknown check $check"
  exit 2
  ;;
esac
