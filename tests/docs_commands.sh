#!/usr/bin/env bash
# Every command that README.md and docs/*.md show (the indented lines outside
# fenced output blocks) still holds: scn command lines run as shown against the
# built tree (redirections and all) and are not refused as a bad command line, the scripts they name
# exist and are executable, cmake's -D options and toolchain files exist, the
# files a command names are there, the README's dependency table lists what
# scripts/setup installs and its layout table every folder.
#   docs_commands.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The pages write build/native/...; a scratch tree maps that name to this build,
# so that files a command writes (page.png) land in the scratch tree.
mkdir -p "$scratch/build"
ln -s "$build" "$scratch/build/native"
ln -s "$source/examples" "$scratch/examples"

failures=0
fail() {
  echo "FAIL $page: $line"
  echo "     $*"
  failures=$((failures + 1))
}

# The project's options: option() and cache variables.
options=$(grep -hoE 'option\(SCN_[A-Z_]*|set\(SCN_[A-Z_]* [^)]*CACHE' "$source/CMakeLists.txt" \
  "$source"/cmake/*.cmake | sed -E 's/^(option|set)\(//; s/ .*//')
checked=0
for page in "$source/README.md" "$source"/docs/*.md; do
  while IFS= read -r line; do
    line=${line%%#*}           # a trailing comment
    line=${line%"${line##*[! ]}"}
    read -r -a words <<< "$line"
    [ ${#words[@]} -gt 0 ] || continue
    checked=$((checked + 1))
    case "${words[0]}" in
      build/native/tools/scn)
        set +e
        (cd "$scratch" && timeout 60 sh -c "$line" > "$scratch/out" 2>&1 < /dev/null)
        code=$?
        set -e
        # 2 is a refused command line, 3 a library that does not load, above 124
        # a time-out or a crash; device outcomes (5, 6, 7) are what a page may show.
        if [ $code -eq 2 ] || [ $code -eq 3 ] || [ $code -ge 124 ]; then
          fail "exit $code: $(head -3 "$scratch/out")"
        fi
        ;;
      scripts/* | rig/run | benchmarks/beside_scanimage | benchmarks/beside_wine | benchmarks/sane_backend | benchmarks/image_formats | benchmarks/scnd)
        [ -x "$source/${words[0]}" ] || fail "${words[0]} is not an executable script"
        ;;
      cmake)
        for word in "${words[@]}"; do
          case "$word" in
            -DCMAKE_TOOLCHAIN_FILE=*)
              [ -f "$source/${word#*=}" ] || fail "no toolchain file ${word#*=}" ;;
            -DSCN_*)
              name=${word#-D}; name=${name%%=*}
              grep -qx "$name" <<< "$options" || fail "no option $name" ;;
            -S)
              ;;
          esac
        done
        if [ "${words[1]}" = -S ] && [ ! -f "$source/${words[2]}/CMakeLists.txt" ]; then
          fail "no CMakeLists.txt in ${words[2]}"
        fi
        ;;
      cc)
        [ -f "$source/${words[1]}" ] || fail "no file ${words[1]}" ;;
      SANE_CONFIG_DIR=*)
        # SANE's programs through the SANE backend of the build tree: they run
        # as shown and succeed. SANE's programs are not instrumented, so they
        # cannot load a sanitized build's backend: there the backend is only
        # looked for.
        if [ -n "${SCN_DOCS_SANITIZED:-}" ]; then
          [ -f "$build/sane/config/scn.conf" ] || fail "no sane/config/scn.conf in the build tree"
          continue
        fi
        set +e
        (cd "$scratch" && timeout 60 sh -c "$line" > "$scratch/out" 2>&1 < /dev/null)
        code=$?
        set -e
        [ $code -eq 0 ] || fail "exit $code: $(head -3 "$scratch/out")"
        ;;
      SCN_BENCH=*)
        # An installed bench is the example of that name.
        bench=${words[0]#SCN_BENCH=}
        bench=${bench/#\/usr\/local\/share\/scn\/examples/examples}
        [ -f "$source/$bench" ] || fail "no bench file $bench" ;;
      modprobe | usbipd | usbip | iscsiadm | sysctl | mkdir | ln | echo)
        # The remote scanners' commands (docs/remote-scanners.md): the rig runs
        # them between its two hosts (rig/remote-host, the group remote), with
        # the program, its subcommand and options, and the files it writes.
        host="$source/rig/remote-host"
        grep -qE "(^|[ (])${words[0]} " "$host" || fail "rig/remote-host does not run ${words[0]}"
        for word in "${words[@]:1}"; do
          case "$word" in
            -*) grep -qe " $word" "$host" || fail "rig/remote-host does not run ${words[0]} $word" ;;
            '>'*) grep -qe ">\(\$[a-z]*/\)*${word#>}" "$host" || fail "rig/remote-host does not write ${word#>}" ;;
          esac
        done
        ;;
      cpack)
        for word in "${words[@]}"; do
          case "$word" in build/native/*) [ -e "$build/${word#build/native/}" ] || [ "${word##*/}" = package ] ||
            fail "no $word in the build tree" ;; esac
        done
        ;;
      build/native/scnd/scnd)
        # The server serves until it is stopped: in a network namespace of its
        # own (loopback up), it must print its ready line and still be serving
        # after 3 s. Without a namespace to make, its command line is only parsed.
        if [ "$(id -u)" = 0 ] || unshare -rn true 2> /dev/null; then
          enter=(unshare -n)
          [ "$(id -u)" = 0 ] || enter=(unshare -rn)
          set +e
          (cd "$scratch" && timeout 3 "${enter[@]}" sh -c "ip link set lo up; exec $line" > "$scratch/out" 2>&1 < /dev/null)
          code=$?
          set -e
          [ $code -eq 124 ] && grep -q '^ready: ' "$scratch/out" ||
            fail "exit $code: $(head -3 "$scratch/out")"
        fi
        ;;
      build/native/benchmarks/*)
        # A benchmark program: a target of benchmarks/ (not built under the sanitizers).
        grep -q "add_executable(${words[0]##*/} " "$source/benchmarks/CMakeLists.txt" ||
          fail "no benchmark program ${words[0]##*/}"
        ;;
      ctest | cd | WINEPREFIX=* | '[1]' | '{' | '"'*)
        ;;
      *)
        fail "a command this check does not know: add it to tests/docs_commands.sh" ;;
    esac
  done < <(awk '/^```/ { fenced = !fenced; next } !fenced && /^    [^ {"]/ { sub(/^    /, ""); print }' "$page")
done

# The README's dependency table names exactly the packages scripts/setup installs.
page="$source/README.md"
line="the dependency table"
installed=$(sed -n '/^packages=(/,/^)/p' "$source/scripts/setup" | sed 's/#.*//; s/packages=(//; s/)//' |
            tr -s ' ' '\n' | grep . | sort)
listed=$(sed -n '/^## Dependencies/,/^## /p' "$page" | grep '^| ' | tail -n +2 | cut -d'|' -f2 |
         tr ',' '\n' | tr -d ' ' | grep . | sort)
if [ "$installed" != "$listed" ]; then
  fail "scripts/setup and the README differ: $(diff <(echo "$installed") <(echo "$listed") | grep '^[<>]' | tr '\n' ' ')"
fi

# The README's layout table names every folder of the tree.
line="the layout table"
layout=$(sed -n '/^## Layout/,/^## /p' "$page")
for folder in "$source"/*/ "$source"/platform/*/; do
  name=${folder#"$source"/}
  case "$name" in build*/ | out/) continue ;; esac
  leaf=$(basename "$name")/
  grep -qF "\`$name\`" <<< "$layout" || grep -qF "\`$leaf\`" <<< "$layout" || fail "no row for $name"
done

echo "$checked command lines checked, $failures failed"
[ $failures -eq 0 ]
