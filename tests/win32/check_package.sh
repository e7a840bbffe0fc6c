#!/usr/bin/env bash
# Makes the Windows package of a build (CPack) in a scratch folder and holds
# its file list against what the package promises (cmake/windows_package.cmake).
# Usage: check_package.sh CPACK BUILD_DIR SOURCE_DIR [FILE...]
# (FILE: what else the package holds, e.g. bench/scnplatform.dll.)
set -euo pipefail
cpack=$1 build=$2 source=$3
shift 3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

"$cpack" --config "$build/CPackConfig.cmake" -B "$scratch" >"$scratch/log" 2>&1 || {
  cat "$scratch/log" >&2
  exit 1
}
zips=("$scratch"/*.zip)
[ ${#zips[@]} -eq 1 ] && [ -f "${zips[0]}" ] || { echo "FAILED: no single zip in $scratch" >&2; exit 1; }
top=$(basename "${zips[0]}" .zip)
actual=$(cd "$scratch" && cmake -E tar tf "${zips[0]}" | grep -v '/$' | sed "s|^$top/||" | sort)

expected=$(
  {
    printf '%s\n' SP_SCSI.dll SP_QZUSB.dll SP_USB.dll scn.exe README.txt LICENSE.txt THIRD-PARTY.txt include/scn/scn.h
    printf 'bench/%s\n' SP_SCSI.dll SP_QZUSB.dll SP_USB.dll
    for file in "$@"; do [ -z "$file" ] || echo "$file"; done
    printf 'lib/msvc/%s.lib\n' SP_SCSI SP_QZUSB SP_USB
    printf 'lib/mingw/lib%s.dll.a\n' SP_SCSI SP_QZUSB SP_USB
    (cd "$source" && ls examples/*.json examples/recordings/*.scnrec)
  } | sort)
if [ "$actual" != "$expected" ]; then
  echo "FAILED: $(basename "${zips[0]}") differs from the promised list:" >&2
  diff <(echo "$expected") <(echo "$actual") >&2 || true
  exit 1
fi
echo "$(basename "${zips[0]}"): $(wc -l <<<"$actual") files, as promised"
