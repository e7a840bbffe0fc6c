#!/usr/bin/env bash
# Installs the build into a scratch prefix as a host developer does, then: reads
# the installed man pages; builds the installed example host against the
# package twice (pkg-config and find_package with components) and runs both
# against the installed example
# bench, their log lines formatted by the installed formatter; finds each
# component and refuses an unknown one; and runs the installed scn by the
# libraries' bare names.
set -euo pipefail
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix

cmake --install "$build" --prefix "$prefix" > /dev/null
libdir=$(dirname "$(find "$prefix" -name SP_SCSI.pc)")
libdir=${libdir%/pkgconfig}
examples=$prefix/share/scn/examples
bench=$examples/bench.json
[ -f "$bench" ] && [ -f "$examples/bench-faults.json" ] && [ -f "$prefix/include/scn/logformat.h" ]
# The man pages, as man reads them from the prefix.
for page in man1/scn.1 man5/scn.conf.5; do
  shown=$(man -l "$prefix/share/man/$page" 2> /dev/null)
  grep -q '^NAME' <<< "$shown" || { echo "the install's $page shows no page"; exit 1; }
done

export PKG_CONFIG_PATH="$libdir/pkgconfig"
cc -std=c11 -Wall -Wextra -Werror "$examples/host/host.c" \
  $(pkg-config --cflags --libs SP_SCSI scn-logformat) -Wl,-rpath,"$libdir" -o "$scratch/host-pkgconfig"

cmake -S "$examples/host" -B "$scratch/host-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" > /dev/null
cmake --build "$scratch/host-build" > /dev/null

for host in "$scratch/host-pkgconfig" "$scratch/host-build/host"; do
  output=$(SCN_BENCH="$bench" "$host" 2>"$scratch/log")
  echo "$output"
  grep -q '^version 2.0.0.1$' <<< "$output"
  grep -q '^found SCANNER0: ACME FlatScan 1200$' <<< "$output"
  grep -q '^inquiry: ACME     FlatScan 1200    1.20$' <<< "$output"
  grep -q '^log \[5\] SP_SCSI: Scanner ACME FlatScan 1200 found' "$scratch/log" ||
    { echo "the host's log lines are not formatted:"; cat "$scratch/log"; exit 1; }
done

# find_package(Scn COMPONENTS ...): each component is found, an unknown one refused.
mkdir "$scratch/components"
cat > "$scratch/components/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(components LANGUAGES C)
find_package(Scn 2 REQUIRED COMPONENTS ${WANT})
CMAKE
for component in SP_SCSI SP_QZUSB SP_USB logformat; do
  cmake -S "$scratch/components" -B "$scratch/components/build-$component" \
    -DCMAKE_PREFIX_PATH="$prefix" -DWANT="$component" > /dev/null
done
if cmake -S "$scratch/components" -B "$scratch/components/build-none" \
     -DCMAKE_PREFIX_PATH="$prefix" -DWANT=SP_NONE > /dev/null 2>&1; then
  echo "find_package(Scn COMPONENTS SP_NONE) was not refused"
  exit 1
fi

# The installed scn finds the installed libraries by their bare names.
for library in SP_SCSI SP_QZUSB SP_USB; do
  (cd / && "$prefix/bin/scn" --bench "$bench" "$library" list) | grep -q ' scanners$'
done
echo "installed package: hosts build and run, components found, scn finds its libraries"
