#!/usr/bin/env bash
# Installs the build into a scratch prefix, builds the example host against the
# installed package twice (pkg-config and find_package), and runs both against
# the example bench.
set -euo pipefail
build=$1
source=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cmake --install "$build" --prefix "$scratch/prefix" > /dev/null
libdir=$(ls -d "$scratch"/prefix/lib*/pkgconfig | head -1 | xargs dirname)

export PKG_CONFIG_PATH="$libdir/pkgconfig"
cc -std=c11 -Wall -Wextra -Werror "$source/examples/host/host.c" \
  $(pkg-config --cflags --libs SP_SCSI) -Wl,-rpath,"$libdir" -o "$scratch/host-pkgconfig"

cmake -S "$source/examples/host" -B "$scratch/host-build" -G Ninja \
  -DCMAKE_PREFIX_PATH="$scratch/prefix" > /dev/null
cmake --build "$scratch/host-build" > /dev/null

for host in "$scratch/host-pkgconfig" "$scratch/host-build/host"; do
  output=$(SCN_BENCH="$source/examples/bench.json" "$host" 2>/dev/null)
  echo "$output"
  grep -q '^version 2.0.0.1$' <<< "$output"
  grep -q '^found SCANNER0: ACME FlatScan 1200$' <<< "$output"
  grep -q '^inquiry: ACME     FlatScan 1200    1.20$' <<< "$output"
done
