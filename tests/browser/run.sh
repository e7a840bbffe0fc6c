#!/usr/bin/env bash
# scnd's page in Debian's chromium (headless, through chromedriver and
# python3-selenium), scnd on 127.0.0.1 of a network namespace of the test's
# own: nothing listens anywhere else. Screenshots of each step are kept in
# BUILD/tests/browser/artifacts.
#   run.sh BUILD SOURCE SCND CHECK   (CHECK: see page.py)
set -euo pipefail
build=$(realpath "$1")
source=$(realpath "$2")
export SCND=$3
check=$4
for program in /usr/bin/chromium /usr/bin/chromedriver; do
  [ -x "$program" ] || { echo "no $program: install chromium and chromium-driver"; exit 77; }
done
/usr/bin/python3 -c 'import selenium, PIL' 2> /dev/null ||
  { echo "no python3-selenium or python3-pil"; exit 77; }
source "$source/tests/support/network_namespace.sh"
network_namespace
exec timeout 280 "${enter[@]}" bash -c 'ip link set lo up && exec /usr/bin/python3 "$@"' page \
  "$source/tests/browser/page.py" "$build" "$source" "$build/tests/browser/artifacts" "$check"
