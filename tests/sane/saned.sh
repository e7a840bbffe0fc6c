#!/usr/bin/env bash
# Inside a network namespace of its own (clients.sh enters it): saned on
# 127.0.0.1, the net backend's client reaching the scn backend through it. The
# image equals the local one; a client that drops its connection mid-scan
# leaves the scanner usable for the next.
#   saned.sh BUILD SOURCE SCRATCH
set -euo pipefail
build=$1
source=$2
scratch=$3
pixels=$source/tests/sane/pnm_pixels.py
ip link set lo up
server=$scratch/config            # dll.conf: scn (clients.sh made it)
client=$scratch/net-client
mkdir -p "$client"
echo net > "$client/dll.conf"
echo 127.0.0.1 > "$client/net.conf"
SANE_CONFIG_DIR=$server timeout 240 saned -l -e -d 2 -b 127.0.0.1 -p 6566 2> "$scratch/saned.log" &
saned=$!
trap 'kill $saned 2> /dev/null; wait $saned 2> /dev/null || true' EXIT
for _ in $(seq 50); do
  SANE_CONFIG_DIR=$client timeout 10 scanimage -L 2> /dev/null | grep -q 'net:127.0.0.1:scn:' && break
  sleep 0.1
done
listed=$(SANE_CONFIG_DIR=$client timeout 30 scanimage -L)
grep -qF "device \`net:127.0.0.1:scn:SP_SCSI:SCANNER0' is a ACME FlatScan 1200 flatbed scanner" \
  <<< "$listed" || { echo "FAILED: the net backend lists: $listed"; cat "$scratch/saned.log"; exit 1; }

window=(--mode Color --resolution 100 -l 10 -t 10 -x 40 -y 25)
for device in SP_SCSI:SCANNER0 SP_QZUSB:QZUSB2 SP_USB:Usbscan0; do
  SANE_CONFIG_DIR=$server timeout 60 scanimage -d "scn:$device" "${window[@]}" -o "$scratch/local.pnm"
  SANE_CONFIG_DIR=$client timeout 60 scanimage -d "net:127.0.0.1:scn:$device" "${window[@]}" \
    -o "$scratch/net.pnm"
  "$pixels" "$scratch/local.pnm" "$scratch/net.pnm" || { echo "FAILED: $device through saned"; exit 1; }
  echo "net:127.0.0.1:scn:$device: the image of the local backend"
done

# A client that goes away mid-scan: killed while it waits to write the 2nd MB
# of a 107 MB page (the pipe stays open, so it never sees it closed).
SANE_CONFIG_DIR=$server timeout 60 scanimage -d scn:SP_SCSI:SCANNER0 "${window[@]}" \
  -o "$scratch/local.pnm"
mkfifo "$scratch/pipe"
exec 3<> "$scratch/pipe"
SANE_CONFIG_DIR=$client timeout 60 scanimage -d net:127.0.0.1:scn:SP_SCSI:SCANNER0 --mode Color \
  --resolution 600 --format=pnm >&3 &
dropped=$!
head -c 1000000 <&3 > /dev/null
pkill -KILL -P $dropped  # scanimage itself, under its timeout
wait $dropped 2> /dev/null || true
exec 3<&-
SANE_CONFIG_DIR=$client timeout 60 scanimage -d net:127.0.0.1:scn:SP_SCSI:SCANNER0 "${window[@]}" \
  -o "$scratch/after.pnm" || { echo "FAILED: the scanner after a dropped client"; exit 1; }
"$pixels" "$scratch/local.pnm" "$scratch/after.pnm" ||
  { echo "FAILED: the image after a dropped client"; exit 1; }
echo "a client killed mid-scan; the next scanned the page whole"
