#!/usr/bin/env bash
# SANE's own programs drive the scn backend from the build tree against the
# bench: scanimage, scanimage's self test, a python-sane script, saned reached
# through the net backend. SANE's configuration folder and library path are
# the test's own (SANE_CONFIG_DIR, LD_LIBRARY_PATH); the system's SANE
# configuration is never written. Every SANE program runs under timeout.
#   clients.sh BUILD SOURCE CHECK
#   CHECK: list, pixels, self-test, faults, feeder, python, saned, install, package
set -euo pipefail
build=$(realpath "$1")
source=$(realpath "$2")
check=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export SANE_CONFIG_DIR=$scratch/config
export LD_LIBRARY_PATH=$build/sane
export SCN_BENCH=$source/examples/bench.json
mkdir "$SANE_CONFIG_DIR"
echo scn > "$SANE_CONFIG_DIR/dll.conf"
: > "$SANE_CONFIG_DIR/scn.conf"  # the three libraries
pixels=$source/tests/sane/pnm_pixels.py
scn=$build/tools/scn

fail() {
  echo "FAILED: $*"
  exit 1
}

# scan DEVICE SCN-ARGS... -- SCANIMAGE-ARGS...: scanimage's image of a window
# and scn scan's of the same, compared pixel for pixel.
same_as_scn() {
  local device=$1 library=${1%%:*} name=${1#*:}
  shift
  local scn_args=() sane_args=()
  while [ "$1" != -- ]; do scn_args+=("$1"); shift; done
  shift
  sane_args=("$@")
  rm -f "$scratch/sane.pnm" "$scratch/scn.pnm"
  timeout 60 scanimage -d "scn:$device" "${sane_args[@]}" --format=pnm -o "$scratch/sane.pnm" ||
    fail "scanimage -d scn:$device ${sane_args[*]}"
  "$scn" -q --bench "$SCN_BENCH" "$build/lib$library.so" scan --device "$name" "${scn_args[@]}" \
    --no-progress -o "$scratch/scn.pnm" > /dev/null 2>&1 || fail "scn scan ${scn_args[*]}"
  "$pixels" "$scratch/sane.pnm" "$scratch/scn.pnm" ||
    fail "scanimage -d scn:$device ${sane_args[*]} differs from scn scan ${scn_args[*]}"
  echo "scn:$device ${sane_args[*]}: $("$pixels" --shape "$scratch/sane.pnm"), as scn scan gives it"
}

case $check in
list)
  listed=$(timeout 30 scanimage -L)
  echo "$listed"
  for line in \
    "device \`scn:SP_SCSI:SCANNER0' is a ACME FlatScan 1200 flatbed scanner" \
    "device \`scn:SP_SCSI:SCANNER3' is a OLDCO SCSI-2 Scanner flatbed scanner" \
    "device \`scn:SP_QZUSB:QZUSB0' is a QZBENCH Header 1601 flatbed scanner" \
    "device \`scn:SP_QZUSB:QZUSB5' is a QZBENCH Block KFXC flatbed scanner" \
    "device \`scn:SP_USB:Usbscan0' is a PHOTO Scanner 1601 flatbed scanner" \
    "device \`scn:SP_USB:Usbscan3' is a FLAKY Scanner flatbed scanner"; do
    grep -qxF "$line" <<< "$listed" || fail "scanimage -L does not list: $line"
  done
  [ "$(grep -c "^device \`scn:" <<< "$listed")" = 12 ] || fail "scanimage -L lists other than 12"
  # The INQUIRY texts, read only.
  options=$(timeout 30 scanimage -d scn:SP_USB:Usbscan1 -A)
  grep -q -- '--inquiry-vendor <string> \[OFFICE\] \[read-only\]' <<< "$options" ||
    fail "no read-only INQUIRY vendor: $options"
  # The sources each scanner has: the glass alone (an option all the same, so
  # that frontends may set it), a feeder of front sides, a duplex feeder.
  for row in "examples/bench.json SP_USB:Usbscan0 Flatbed [Flatbed]" \
    "examples/bench-faults.json SP_SCSI:SCANNER2 Flatbed|ADF [Flatbed]" \
    "examples/bench.json SP_USB:Usbscan4 Flatbed|ADF|ADF Duplex [Flatbed]"; do
    read -r bench device sources <<< "$row"
    SCN_BENCH=$source/$bench timeout 30 scanimage -d "scn:$device" -A 2> /dev/null |
      grep -qxF -- "    --source $sources" || fail "scn:$device has not the sources $sources"
  done
  timeout 30 scanimage -d scn:SP_USB:Usbscan0 --source Flatbed --resolution 50 -o "$scratch/page.pnm" \
    2> "$scratch/err" && ! grep -q source "$scratch/err" ||
    fail "setting the one source of a flatbed: $(cat "$scratch/err")"
  # A bench that scn.conf names but that cannot be used is told by its line.
  printf 'SP_SCSI\nbench nosuch.json\n' > "$SANE_CONFIG_DIR/scn.conf"
  SCN_BENCH= timeout 30 scanimage -L > /dev/null 2> "$scratch/err" || true
  grep -qF "scnplatform: $SANE_CONFIG_DIR/scn.conf line 2: bench $SANE_CONFIG_DIR/nosuch.json: No such file or directory; no device is served" \
    "$scratch/err" && ! grep -q SCN_BENCH "$scratch/err" ||
    fail "a bad bench line of scn.conf: $(cat "$scratch/err")"
  # One library a line, by path; a bench line in scn.conf instead of SCN_BENCH.
  printf '# only one\n%s\nbench %s\n' "$build/libSP_QZUSB.so.2" "$source/examples/bench.json" \
    > "$SANE_CONFIG_DIR/scn.conf"
  listed=$(SCN_BENCH= timeout 30 scanimage -L)
  echo "$listed"
  [ "$(grep -c "^device \`scn:SP_QZUSB:" <<< "$listed")" = 4 ] &&
    [ "$(grep -c "^device " <<< "$listed")" = 4 ] || fail "scn.conf naming SP_QZUSB by path"
  ;;
pixels)
  # Every mode and depth through each library, a window at 100 dpi; and the
  # whole bed at the default settings (grey, 150 dpi).
  for device in SP_SCSI:SCANNER0 SP_QZUSB:QZUSB2 SP_USB:Usbscan0; do
    same_as_scn "$device" -m lineart -r 100 --area 10,10,40,25 -- \
      --mode Lineart --resolution 100 -l 10 -t 10 -x 40 -y 25
    for depth in 8 16; do
      same_as_scn "$device" -m grey --bits "$depth" -r 100 --area 10,10,40,25 -- \
        --mode Gray --depth "$depth" --resolution 100 -l 10 -t 10 -x 40 -y 25
      same_as_scn "$device" -m colour --bits $((3 * depth)) -r 100 --area 10,10,40,25 -- \
        --mode Color --depth "$depth" --resolution 100 -l 10 -t 10 -x 40 -y 25
    done
  done
  same_as_scn SP_SCSI:SCANNER3 -m grey -r 150 --
  # The image controls: SANE's brightness and contrast about 0 are the
  # window's bytes about 128; the threshold is the window's.
  same_as_scn SP_QZUSB:QZUSB2 -m grey --bits 16 -r 75 --area 20,40,150,60 --brightness 168 \
    --contrast 108 -- --mode Gray --depth 16 --resolution 75 -l 20 -t 40 -x 150 -y 60 \
    --brightness 40 --contrast -20
  same_as_scn SP_USB:Usbscan0 -m colour -r 75 --area 20,40,150,60 --brightness 30 --contrast 250 -- \
    --mode Color --resolution 75 -l 20 -t 40 -x 150 -y 60 --brightness -98 --contrast 122
  same_as_scn SP_SCSI:SCANNER0 -m lineart -r 75 --area 20,40,150,60 --threshold 60 -- \
    --mode Lineart --resolution 75 -l 20 -t 40 -x 150 -y 60 --threshold 60
  # Out of range: scanimage's value clamped (the backend says it was
  # inexact), scn's refused before the scan.
  timeout 60 scanimage -d scn:SP_SCSI:SCANNER0 --mode Lineart --threshold 900 --resolution 50 \
    --format=pnm -o "$scratch/sane.pnm" 2> "$scratch/err" ||
    fail "scanimage --threshold 900: $(cat "$scratch/err")"
  grep -qF "rounded value of threshold from 900 to 255" "$scratch/err" || fail "no clamp: $(cat "$scratch/err")"
  rm -f "$scratch/scn.pnm"
  "$scn" -q --bench "$SCN_BENCH" "$build/libSP_SCSI.so" scan -m lineart --threshold 900 -r 50 \
    --no-progress -o "$scratch/scn.pnm" > /dev/null 2> "$scratch/err" && fail "scn --threshold 900 scanned"
  grep -qF -- "--threshold 900 is out of range" "$scratch/err" && [ ! -e "$scratch/scn.pnm" ] ||
    fail "scn --threshold 900: $(cat "$scratch/err")"
  same_as_scn SP_USB:Usbscan1 -m colour -r 300 --area 100,150,33.3,21.7 -- \
    --mode Color --resolution 300 -l 100 -t 150 -x 33.3 -y 21.7
  ;;
self-test)
  for device in SP_SCSI:SCANNER0 SP_QZUSB:QZUSB5 SP_USB:Usbscan1; do
    for mode in Lineart Color; do
      timeout 120 scanimage -d "scn:$device" -T --mode "$mode" --resolution 50 > "$scratch/t" 2>&1 ||
        { cat "$scratch/t"; fail "scanimage -T -d scn:$device --mode $mode"; }
      ! grep -q FAIL "$scratch/t" || { cat "$scratch/t"; fail "scanimage -T -d scn:$device"; }
      echo "scanimage -T -d scn:$device --mode $mode: $(grep -c PASS "$scratch/t") steps pass"
    done
  done
  # Ctrl-C mid-scan: scanimage's handler calls sane_cancel, the next read is
  # cancelled, and the scan is ended on the device (OBJECT POSITION, unload).
  mkfifo "$scratch/pipe"
  exec 3<> "$scratch/pipe"
  set -m  # a script's background job would ignore SIGINT
  SANE_DEBUG_SCN=3 timeout 60 scanimage -d scn:SP_SCSI:SCANNER0 --mode Color --resolution 600 \
    --format=pnm >&3 2> "$scratch/err" 3>&- &
  scanning=$!
  set +m
  head -c 1000000 <&3 > /dev/null
  kill -INT $scanning  # timeout hands it on to scanimage
  timeout 60 cat < "$scratch/pipe" > /dev/null 3>&- &
  drain=$!
  set +e
  wait $scanning
  got=$?
  set -e
  exec 3<&-
  wait $drain || true
  [ "$got" = 2 ] && grep -q 'sane_read: Operation was canceled' "$scratch/err" &&
    grep -q 'scan ended on the device: SCN_OK' "$scratch/err" ||
    { cat "$scratch/err"; fail "scanimage interrupted: exit $got"; }
  echo "scanimage interrupted mid-scan: cancelled, the scan ended on the device"
  ;;
faults)
  # The fault bench's devices fail once and recover: each scan succeeds.
  export SCN_BENCH=$source/examples/bench-faults.json
  for device in SP_SCSI:SCANNER0 SP_SCSI:SCANNER1 SP_QZUSB:QZUSB0 SP_QZUSB:QZUSB1 \
    SP_USB:Usbscan0 SP_USB:Usbscan1; do
    timeout 60 scanimage -d "scn:$device" --resolution 50 -o "$scratch/page.pnm" ||
      fail "scanimage -d scn:$device on the fault bench"
    [ "$("$pixels" --shape "$scratch/page.pnm")" = "P5 425 585 255" ] || fail "scn:$device's image"
    echo "scn:$device: recovered, the page scanned"
  done
  # Devices that keep failing: SANE's status, as scanimage reports it and
  # exits with it.
  export SCN_BENCH=$source/tests/sane/bench-statuses.json
  while read -r device status text; do
    set +e
    timeout 60 scanimage -d "scn:$device" --resolution 50 -o "$scratch/page.pnm" 2> "$scratch/err"
    got=$?
    set -e
    [ "$got" = "$status" ] && { [ -z "$text" ] || grep -qF "$text" "$scratch/err"; } ||
      fail "scn:$device: exit $got ($(cat "$scratch/err")), not $status ($text)"
    echo "scn:$device: ${text:-warmed up, the page scanned}"
  done <<'TABLE'
SP_SCSI:SCANNER0 3 sane_start: Device busy
SP_SCSI:SCANNER1 6 sane_start: Document feeder jammed
SP_QZUSB:QZUSB0 8 sane_start: Scanner cover is open
SP_QZUSB:QZUSB1 7 sane_start: Document feeder out of documents
SP_USB:Usbscan0 9 sane_read: Error during device I/O
SP_USB:Usbscan1 0 
SP_USB:Usbscan2 9 sane_start: Error during device I/O
TABLE
  ;;
feeder)
  # scanimage --batch on each library's duplex feeder scans every side of
  # every sheet, each page as scn scan gives it, and ends with the empty
  # feeder (SANE_STATUS_NO_DOCS after the first page: success).
  for device in SP_SCSI:SCANNER4 SP_QZUSB:QZUSB6 SP_USB:Usbscan4; do
    for feed in ADF "ADF Duplex"; do
      scn_source=$([ "$feed" = ADF ] && echo adf || echo duplex)
      pages=$([ "$feed" = ADF ] && echo 3 || echo 6)
      rm -f "$scratch"/sane*.pnm "$scratch"/scn*.pnm
      timeout 60 scanimage -d "scn:$device" --source "$feed" --mode Color --resolution 50 \
        -l 10 -t 100 -x 100 -y 50 --batch="$scratch/sane%d.pnm" 2> "$scratch/err" ||
        { cat "$scratch/err"; fail "scanimage --batch -d scn:$device --source $feed"; }
      "$scn" -q --bench "$SCN_BENCH" "$build/lib${device%%:*}.so" scan --device "${device#*:}" \
        --source "$scn_source" -m colour -r 50 --area 10,100,100,50 --no-progress \
        --batch "$scratch/scn%d.pnm" > /dev/null 2>&1 || fail "scn scan --batch --source $scn_source"
      [ "$(ls "$scratch"/sane*.pnm | wc -l)" = "$pages" ] || fail "scn:$device $feed: not $pages pages"
      for page in $(seq "$pages"); do
        "$pixels" "$scratch/sane$page.pnm" "$scratch/scn$page.pnm" ||
          fail "scn:$device --source $feed: page $page differs from scn scan's"
      done
      echo "scn:$device --source $feed: $pages pages, as scn scan gives them, then the empty feeder"
    done
  done
  # A batch stopped by the feeder, with SANE's status as scanimage exits with it.
  while read -r bench device status pages text; do
    rm -f "$scratch"/sane*.pnm
    set +e
    SCN_BENCH=$source/$bench timeout 60 scanimage -d "scn:$device" --source ADF --resolution 50 \
      --batch="$scratch/sane%d.pnm" 2> "$scratch/err"
    got=$?
    set -e
    written=$(find "$scratch" -name 'sane*.pnm' | wc -l)
    [ "$got" = "$status" ] && [ "$written" = "$pages" ] && grep -qF "$text" "$scratch/err" ||
      fail "scn:$device: exit $got, $written pages ($(cat "$scratch/err")), not $status, $pages ($text)"
    echo "scn:$device: $pages pages, then $text"
  done <<'TABLE'
examples/bench-faults.json SP_SCSI:SCANNER2 6 1 sane_read: Document feeder jammed
examples/bench-faults.json SP_USB:Usbscan2 6 1 sane_start: Document feeder jammed
tests/sane/bench-statuses.json SP_SCSI:SCANNER2 7 0 sane_start: Document feeder out of documents
tests/sane/bench-statuses.json SP_USB:Usbscan3 8 0 sane_start: Scanner cover is open
TABLE
  ;;
python)
  timeout 120 /usr/bin/python3 "$source/tests/sane/python_sane.py" "$build" "$source"
  ;;
saned)
  # saned and its client in a network namespace of their own, on 127.0.0.1.
  source "$source/tests/support/network_namespace.sh"
  network_namespace
  exec timeout 300 "${enter[@]}" bash "$source/tests/sane/saned.sh" "$build" "$source" "$scratch"
  ;;
install)
  # cmake --install under a prefix: the backend in PREFIX/LIBDIR/sane, scn.conf
  # and the dll.d entry in PREFIX/etc/sane.d, which SANE_CONFIG_DIR names, as
  # docs/sane.md shows it for /usr/local.
  prefix=$scratch/prefix
  libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
  cmake --install "$build" --prefix "$prefix" > /dev/null
  for file in "$libdir/sane/libsane-scn.so.1" etc/sane.d/scn.conf etc/sane.d/dll.d/scn \
    share/scn/udev/60-scanner-access.rules; do
    [ -e "$prefix/$file" ] || fail "the install has no $file"
  done
  listed=$(SANE_CONFIG_DIR=$prefix/etc/sane.d LD_LIBRARY_PATH=$prefix/$libdir/sane \
    SCN_BENCH=$prefix/share/scn/examples/bench.json timeout 30 scanimage -L)
  [ "$(grep -c "^device \`scn:" <<< "$listed")" = 12 ] || fail "the installed backend lists: $listed"
  echo "installed under a prefix: scanimage -L lists the bench's 12 scanners"
  ;;
package)
  # The Debian packages (made by Packages.Build), unpacked together into a
  # folder: their layout as Debian has it, and scanimage run from them against
  # their example bench.
  root=$scratch/root
  multiarch=usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
  for deb in "$build"/tests/packages/*.deb; do dpkg-deb -x "$deb" "$root"; done
  for file in "$multiarch/sane/libsane-scn.so.1" etc/sane.d/scn.conf etc/sane.d/dll.d/scn \
    "$multiarch/libSP_SCSI.so.2" "$multiarch/libSP_QZUSB.so.2" "$multiarch/libSP_USB.so.2" \
    "$multiarch/libscnplatform.so.2" usr/bin/scn usr/include/scn/scn.h usr/share/scn/examples/bench.json \
    usr/lib/udev/rules.d/60-scanner-access.rules; do
    [ -e "$root/$file" ] || fail "the packages have no $file"
  done
  grep -qx scn "$root/etc/sane.d/dll.d/scn" || fail "the dll.d entry does not name scn"
  depends=$(dpkg-deb -f "$build"/tests/packages/libscnplatform2_*.deb Depends)
  grep -q libusb <<< "$depends" || fail "the platform library's dependencies: $depends"
  export SANE_CONFIG_DIR=$root/etc/sane.d LD_LIBRARY_PATH=$root/$multiarch/sane
  export SCN_BENCH=$root/usr/share/scn/examples/bench.json
  listed=$(timeout 30 scanimage -L)
  grep -qxF "device \`scn:SP_USB:Usbscan0' is a PHOTO Scanner 1601 flatbed scanner" <<< "$listed" ||
    fail "scanimage -L from the packages: $listed"
  timeout 60 scanimage -d scn:SP_QZUSB:QZUSB0 --mode Color --resolution 50 -o "$scratch/page.pnm" ||
    fail "a scan from the packages"
  [ "$("$pixels" --shape "$scratch/page.pnm")" = "P6 425 585 255" ] || fail "the packages' scan"
  echo "$(ls "$build"/tests/packages/*.deb | wc -l) packages: their layout holds, scanimage lists and scans from them"
  ;;
*)
  fail "no check $check"
  ;;
esac
