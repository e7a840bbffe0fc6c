#!/usr/bin/env bash
# The man pages hold what the programs' --help says: every option of scn (and
# of each subcommand) and of scnd begins an entry of its page, and every exit
# code of scn's is in EXIT STATUS. The pages are built from --help
# (cmake/man_page.py); this holds the builder's reading of it against the help
# text itself.
#   man_pages.sh BUILD
set -euo pipefail
build=$(realpath "$1")
failures=0
checked=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# page_text PAGE: the page as man shows it, one entry's term a line.
page_text() {
  MANWIDTH=200 man -l "$build/man/$1" 2> /dev/null | sed 's/^ *//'
}

# check PAGE HELP-TEXT: each option of the help (its names as the first word
# of its line there) begins an entry of the page, its names comma-separated.
check() {
  local page=$1 help=$2 text names term
  text=$(page_text "$page")
  while read -r names; do
    term=${names//,/, }
    checked=$((checked + 1))
    grep -qE -- "^${term//+/\\+}( |$)" <<< "$text" || fail "$page has no entry for $term"
  done < <(grep -E '^  -' <<< "$help" | awk '{ print $1 }' | grep -vx -- '-h,--help')
}

scn=$build/tools/scn
help=$("$scn" --help)
check scn.1 "$help"
subcommands=$(sed -n '/^Subcommands:/,/^[A-Z]/p' <<< "$help" | grep -oE '^  [a-z]+' | tr -d ' ')
for sub in $subcommands; do
  check scn.1 "$("$scn" LIBRARY "$sub" --help)"
done
echo "scn.1: $checked option entries of scn and its $(wc -w <<< "$subcommands") subcommands as --help has them"
codes=$(sed -n '/^Exit codes:/,$p' <<< "$help" | grep -oE '^  [0-9+N]+' | tr -d ' ')
status=$(page_text scn.1 | sed -n '/^EXIT STATUS/,/^ENVIRONMENT/p')
for code in $codes; do
  grep -qE "^${code//+/\\+}( |\$)" <<< "$status" || fail "scn.1's EXIT STATUS has no $code"
done
echo "scn.1: exit codes $(tr '\n' ' ' <<< "$codes")"
if [ -x "$build/scnd/scnd" ]; then
  checked=0
  check scnd.8 "$("$build/scnd/scnd" --help)"
  echo "scnd.8: $checked option entries as --help has them"
fi
[ $failures -eq 0 ]
