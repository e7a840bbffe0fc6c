#!/usr/bin/env bash
# Holds the module definition of the DLLs against the public header and the
# built DLLs against the module definition:
#  - the decorated names are those that clang, as an MSVC compiler of the
#    DLLs' width (TARGET, e.g. x86_64-pc-windows-msvc), gives the header's
#    C++ declarations;
#  - every decorated name, demangled back (llvm-undname), is a declaration that
#    the header's function of that name has exactly, as the Windows compiler
#    of the build reads the header, and so has its C twin;
#  - every decorated name is bound to this toolchain's symbol of the same
#    function;
#  - the module definition names every entry point of the header, decorated for
#    the C++ ones and plain for the C twins, and nothing else;
#  - each DLL exports exactly the names of the module definition and needs no
#    DLL but the system's;
#  - the bench variants (after --bench and the platform library's module
#    definition) import none of the functions that scnplatform.dll stands in
#    for from the system: their calls of those go to the platform library.
# Usage: check_exports.sh DEF INCLUDE_DIR CXX OBJDUMP UNDNAME CXXFILT CLANG TARGET NM DLL...
#          [--bench PLATFORM_DEF VARIANT_DLL...]
set -euo pipefail

def=$1 include=$2 cxx=$3 objdump=$4 undname=$5 cxxfilt=$6 clang=$7 target=$8 nm=$9
shift 9
header=$include/scn/scn.h
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

# Export lines of the module definition: "external[=internal]".
mapfile -t exports < <(sed -e 's/;.*//' -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//' "$def" |
  awk 'found && NF { print } /^EXPORTS$/ { found = 1 }')

# Entry point names of the header: C++ declarations before its extern "C"
# block, C twins inside it.
mapfile -t header_cxx < <(awk '/^extern "C"/ { exit } /^SCN_API/ { print }' "$header" |
  sed -E 's/.*SCN_CALL ([A-Za-z_0-9]+)\(.*/\1/' | sort)
mapfile -t header_c < <(awk '/^extern "C"/ { c = 1 } c && /^SCN_API/ { print }' "$header" |
  sed -E 's/.*SCN_CALL ([A-Za-z_0-9]+)\(.*/\1/' | sort)
[ ${#header_cxx[@]} -gt 0 ] && [ ${#header_c[@]} -gt 0 ] || fail "no entry points found in $header"

check_source=$(mktemp --suffix=.cpp)
msvc_source=$(mktemp --suffix=.cpp)
msvc_object=$(mktemp --suffix=.obj)
trap 'rm -f "$check_source" "$msvc_source" "$msvc_object"' EXIT
echo '#include "scn/scn.h"' >"$check_source"

# The names an MSVC compiler of this width gives the header's C++ entry
# points: the symbols that an object taking their addresses refers to.
{
  echo '#include "scn/scn.h"'
  echo 'extern void *const entry_points[];'
  echo 'void *const entry_points[] = {'
  printf '  reinterpret_cast<void *>(&::%s),\n' "${header_cxx[@]}"
  echo '};'
} >"$msvc_source"
if "$clang" --target="$target" -ffreestanding -std=c++20 -c -I "$include" "$msvc_source" \
    -o "$msvc_object"; then
  msvc_names=$("$nm" --undefined-only --format=just-symbols "$msvc_object")
else
  fail "clang cannot compile the header for $target"
  msvc_names=
fi

external_names=()
decorated_bases=()
plain_names=()
n=0
for line in "${exports[@]}"; do
  external=${line%%=*}
  internal=${line#*=}
  external_names+=("$external")
  if [[ $external != \?* ]]; then
    plain_names+=("$external")
    continue
  fi
  declaration=$("$undname" "$external" | sed -n 2p)
  echo "$external  ->  $declaration"
  if [[ ! $declaration =~ ^(.*[^ ])\ (__[a-z]+)\ ([A-Za-z_0-9]+)\((.*)\)$ ]]; then
    fail "$external does not demangle to a function: $declaration"
    continue
  fi
  result=${BASH_REMATCH[1]} convention=${BASH_REMATCH[2]} base=${BASH_REMATCH[3]}
  parameters=${BASH_REMATCH[4]}
  decorated_bases+=("$base")
  # The header's function must have exactly the demangled type: a pointer to
  # it initialises a pointer of that type only then.
  n=$((n + 1))
  echo "[[maybe_unused]] static $result($convention *const name$n)($parameters) = &::$base;" \
    >>"$check_source"
  if grep -qx "c$base" <(printf '%s\n' "${exports[@]}"); then
    echo "[[maybe_unused]] static $result($convention *const twin$n)($parameters) = &::c$base;" \
      >>"$check_source"
  fi
  # The decorated name must reach this toolchain's symbol of the same function.
  if [ "$internal" = "$line" ]; then
    fail "$external is bound to no symbol"
  else
    internal_base=$("$cxxfilt" "$internal" | sed -E 's/\(.*//')
    [ "$internal_base" = "$base" ] || fail "$external is bound to $internal ($internal_base)"
  fi
done

if ! "$cxx" -std=c++20 -fsyntax-only -Wall -Wextra -Werror -I "$include" "$check_source"; then
  fail "the header's declarations differ from the demangled names:"
  cat "$check_source" >&2
fi

same_set() {  # name, expected (newline separated), actual (newline separated)
  local missing extra
  missing=$(comm -23 <(sort -u <<<"$2") <(sort -u <<<"$3"))
  extra=$(comm -13 <(sort -u <<<"$2") <(sort -u <<<"$3"))
  [ -z "$missing" ] || fail "$1 lacks: $(echo $missing)"
  [ -z "$extra" ] || fail "$1 has besides: $(echo $extra)"
}
same_set "the decorated names of $(basename "$def")" "$(printf '%s\n' "${header_cxx[@]}")" \
  "$(printf '%s\n' "${decorated_bases[@]}")"
same_set "the names $target gives the header's declarations" "$msvc_names" \
  "$(printf '%s\n' "${external_names[@]}" | grep '^?')"
same_set "the plain names of $(basename "$def")" "$(printf '%s\n' "${header_c[@]}")" \
  "$(printf '%s\n' "${plain_names[@]}")"

# The functions that scnplatform.dll stands in for, undecorated.
platform_names=
products=()
variants=()
while [ $# -gt 0 ]; do
  if [ "$1" = --bench ]; then
    platform_names=$(sed -e 's/;.*//' "$2" | awk 'found && NF { print } /^EXPORTS$/ { found = 1 }' |
      sed -E 's/^[[:space:]]*([A-Za-z_0-9]+).*/\1/')
    [ -n "$platform_names" ] || fail "no functions in $2"
    shift 2
    variants=("$@")
    break
  fi
  products+=("$1")
  shift
done

system_dlls='^(KERNEL32|msvcrt|VERSION|sti)\.dll$'
for dll in "${products[@]}" "${variants[@]}"; do
  table=$("$objdump" -p "$dll")
  exported=$(awk '/\[Ordinal\/Name Pointer\] Table/ { t = 1; next } t && NF == 0 { t = 0 }
                  t { print $NF }' <<<"$table")
  same_set "the export table of $(basename "$dll")" "$(printf '%s\n' "${external_names[@]}")" \
    "$exported"
  while read -r imported; do
    [[ $imported =~ $system_dlls ]] || fail "$(basename "$dll") needs $imported"
  done < <(awk '/DLL Name:/ { print $3 }' <<<"$table")
  if printf '%s\n' "${variants[@]}" | grep -qxF "$dll"; then
    # Member names of the import tables (hint, name).
    imported_names=$(awk '/DLL Name:/ { t = 1; next } t && NF == 3 && $2 ~ /^[0-9]+$/ { print $3 }' \
      <<<"$table")
    still_system=$(comm -12 <(sort -u <<<"$platform_names") <(sort -u <<<"$imported_names"))
    if [ -n "$still_system" ]; then
      fail "the bench $(basename "$dll") imports from the system: $(echo $still_system)"
    else
      echo "bench $(basename "$dll"): none of the $(wc -l <<<"$platform_names") platform functions from the system"
    fi
  fi
  echo "$(basename "$dll"): $(wc -l <<<"$exported") exports," \
    "imports $(awk '/DLL Name:/ { print $3 }' <<<"$table" | tr '\n' ' ')"
done

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
echo "module definition, header and export tables agree"
