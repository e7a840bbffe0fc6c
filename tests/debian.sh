#!/usr/bin/env bash
# The Debian packages and the install on a Debian machine.
#   debian.sh BUILD SOURCE CHECK
#   CHECK:
#   lintian     the packages (made by Packages.Build into BUILD/tests/packages):
#               lintian finds no error and no warning, each package holds what
#               its kind holds, and the man pages read without a warning
#   root        the packages installed into a throwaway Debian root made here
#               (mmdebstrap, from Debian's archive): apt-get pulls their
#               dependencies, scn and scanimage list the bench, man shows the
#               pages, scnd's unit is there and not enabled; apt-get purge
#               leaves no file of theirs
#   sane-steps  docs/sane.md's steps for a SANE that finds an install under
#               /usr/local, run in a throwaway Debian root with Debian's SANE
# The roots need root and Debian's archive; without them those checks are
# skipped (77).
set -euo pipefail
build=$(realpath "$1")
source=$(realpath "$2")
check=$3
packages=$build/tests/packages
scratch=$(mktemp -d)
root=$scratch/root
cleanup() {
  # The root's /proc (mounted by the checks) and whatever else is mounted in
  # it: let go before the root is removed, which never crosses into another
  # file system.
  local status=$?
  { findmnt -rno TARGET | grep "^$root/" || true; } | sort -r | while read -r mount; do umount -l "$mount"; done
  rm -rf --one-file-system "$scratch"
  exit $status
}
trap cleanup EXIT

fail() {
  echo "FAILED: $*"
  exit 1
}

# Lines of the packages' file lists, "PACKAGE PATH".
contents() {
  for deb in "$packages"/*.deb; do
    dpkg-deb --fsys-tarfile "$deb" | tar -t | sed "s|^\./|/|; s|^|$(dpkg-deb -f "$deb" Package) |"
  done
}

# make_root EXTRA-PACKAGES: a minimal Debian root with apt, or skip.
make_root() {
  [ "$(id -u)" = 0 ] || { echo "a Debian root needs root"; exit 77; }
  command -v mmdebstrap > /dev/null || { echo "no mmdebstrap"; exit 77; }
  local include=${1:+--include=$1}
  if ! timeout 600 mmdebstrap --variant=apt --mode=root $include bookworm "$root" \
       > "$scratch/mmdebstrap.log" 2>&1; then
    tail -5 "$scratch/mmdebstrap.log"
    if grep -qiE 'could not resolve|failed to fetch|temporary failure|unable to connect' "$scratch/mmdebstrap.log"; then
      echo "Debian's archive cannot be reached"
      exit 77
    fi
    fail "mmdebstrap"
  fi
}

# The root's /proc, for programs that find their own file through it.
mount_proc() {
  mount -t proc proc "$root/proc"
}

in_root() {
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 "$@"
}

case $check in
lintian)
  cd "$packages"
  lintian --fail-on error,warning --tag-display-limit 0 ./*.deb > "$scratch/lintian" 2>&1 ||
    { cat "$scratch/lintian"; fail "lintian found errors or warnings"; }
  grep -v '^running with root privileges' "$scratch/lintian" | grep -E '^[EW]: ' &&
    fail "lintian's findings above"
  echo "lintian: no error, no warning in $(ls ./*.deb | wc -l) packages"

  listed=$(contents)
  expect() {  # expect PACKAGE PATH: the package holds the path
    grep -qxF "$1 $2" <<< "$listed" || fail "$1 does not hold $2"
  }
  multiarch=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
  for library in SP_SCSI SP_QZUSB SP_USB scnplatform scnlogformat; do
    package=$(tr 'A-Z_' 'a-z-' <<< "lib${library}2")
    deb=$(ls "$packages/${package}_"*.deb)
    expect "$package" "$multiarch/lib$library.so.2"
    expect libscn-dev "$multiarch/lib$library.so"
    [ "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./triggers)" = "activate-noawait ldconfig" ] ||
      fail "$package: no ldconfig trigger"
    # (Read whole before grep looks: an early grep -q would break the pipe.)
    shlibs=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./shlibs)
    grep -q "^lib$library 2 $package " <<< "$shlibs" || fail "$package: its shlibs file: $shlibs"
    control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t)
    grep -qE 'post|pre(inst|rm)' <<< "$control" && fail "$package has maintainer scripts"
  done
  for file in /usr/include/scn/scn.h /usr/include/scn/logformat.h "$multiarch/pkgconfig/SP_USB.pc" \
    "$multiarch/cmake/Scn/ScnConfig.cmake"; do
    expect libscn-dev "$file"
  done
  for file in /usr/bin/scn /usr/share/man/man1/scn.1.gz /usr/share/scn/examples/bench.json \
    /usr/share/doc/scn-tools/docs/scn.md; do
    expect scn-tools "$file"
  done
  if [ -x "$build/scnd/scnd" ]; then
    expect scn-tools /usr/sbin/scnd
    expect scn-tools /usr/share/man/man8/scnd.8.gz
    if [ -f "$source/scnd/scnd.service" ]; then expect scn-tools /usr/lib/systemd/system/scnd.service; fi
  fi
  for file in "$multiarch/sane/libsane-scn.so.1" /etc/sane.d/scn.conf /etc/sane.d/dll.d/scn \
    /usr/lib/udev/rules.d/60-scanner-access.rules /usr/share/man/man5/scn.conf.5.gz; do
    expect libsane-scn "$file"
  done
  [ "$(dpkg-deb --ctrl-tarfile "$packages"/libsane-scn_*.deb | tar -xO ./conffiles)" = \
    "$(printf '/etc/sane.d/dll.d/scn\n/etc/sane.d/scn.conf')" ] || fail "libsane-scn's conffiles"
  for deb in "$packages"/*.deb; do
    name=$(dpkg-deb -f "$deb" Package)
    copyright=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/share/doc/$name/copyright")
    grep -q '^License: Expat' <<< "$copyright" || fail "$name: its copyright file names no licence"
  done

  # The man pages read without a warning at man's usual 80 columns (lintian
  # reads them at 120).
  mkdir "$scratch/pages"
  for deb in "$packages"/*.deb; do dpkg-deb -x "$deb" "$scratch/pages"; done
  # (From the top of the man folder, where a page's .so request is read.)
  cd "$scratch/pages/usr/share/man"
  for page in man*/*; do
    warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 > /dev/null)
    [ -z "$warnings" ] || fail "man -l $(basename "$page"): $warnings"
    shown=$(man -l "$page" 2> /dev/null)
    grep -q '^NAME' <<< "$shown" || fail "man -l $(basename "$page") shows no NAME"
  done
  echo "packages hold their files; man pages: $(ls man*/* | tr '\n' ' ')"
  ;;

root)
  make_root ""
  mount_proc
  listed=$(contents)
  # The root's files before (with SANE's programs and man, which the checks
  # use), to tell what the packages leave behind.
  snapshot() {
    (cd "$root" && find . -xdev \( -path ./var/cache -o -path ./var/lib/apt -o -path ./var/lib/dpkg \
      -o -path ./var/log -o -path ./tmp -o -path ./proc -o -path ./dev -o -path ./run \) -prune -o -print |
      sed 's|^\.||' | sort)
  }
  in_root sh -c 'apt-get update -q && apt-get install -y -q --no-install-recommends sane-utils man-db' \
    > "$scratch/install.log" 2>&1 || { tail -20 "$scratch/install.log"; fail "apt-get install sane-utils man-db"; }
  # SANE's own backends make their state (net-snmp's /var/lib/snmp) when first run.
  in_root timeout 60 scanimage -L > /dev/null 2>&1 || true
  snapshot > "$scratch/before"
  mkdir "$root/tmp/packages"
  cp "$packages"/*.deb "$root/tmp/packages/"
  names=$(for deb in "$packages"/*.deb; do dpkg-deb -f "$deb" Package; done | tr '\n' ' ')
  # The bench line of scn.conf is the one configuration the test makes; the
  # system's SANE finds the backend by its dll.d entry.
  in_root sh -c 'cd /tmp/packages && apt-get install -y -q ./*.deb' \
    > "$scratch/install.log" 2>&1 || { tail -20 "$scratch/install.log"; fail "apt-get install ./*.deb"; }
  echo "installed: $names"
  bench=/usr/share/scn/examples/bench.json
  echo "bench $bench" >> "$root/etc/sane.d/scn.conf"
  scn_list=$(in_root scn --bench "$bench" SP_SCSI list)
  grep -q 'SCANNER0' <<< "$scn_list" || fail "scn list in the root: $scn_list"
  sane_list=$(in_root timeout 60 scanimage -L)
  grep -qxF "device \`scn:SP_USB:Usbscan0' is a PHOTO Scanner 1601 flatbed scanner" <<< "$sane_list" ||
    fail "scanimage -L in the root: $sane_list"
  echo "scn list and scanimage -L list the bench"
  in_root timeout 60 scanimage -d scn:SP_QZUSB:QZUSB0 --mode Color --resolution 50 --format=pnm -o /tmp/page.pnm ||
    fail "a scan in the root"
  [ "$(head -c 2 "$root/tmp/page.pnm")" = P6 ] || fail "the scan's image"
  for page in scn scn.conf sane-scn; do
    shown=$(in_root sh -c "MANWIDTH=80 man $page 2>&1")
    grep -q '^NAME' <<< "$shown" || fail "man $page in the root: $shown"
  done
  if grep -q '/scnd\.service$' <<< "$listed"; then
    unit=$(grep '/scnd\.service$' <<< "$listed" | awk '{print $2}')
    [ -f "$root$unit" ] || fail "no unit $unit"
    # Not enabled: no link to it in the root's unit folders, and systemctl
    # (the machine's, on the root's tree) says so.
    links=$(find "$root/etc/systemd" "$root/usr/lib/systemd" -type l -name scnd.service 2> /dev/null || true)
    [ -z "$links" ] || fail "scnd.service is enabled: $links"
    state=disabled
    if command -v systemctl > /dev/null; then
      state=$(systemctl --root="$root" is-enabled scnd.service 2>&1 || true)
      [ "$state" = disabled ] || fail "scnd.service is $state"
    fi
    in_root man scnd > /dev/null 2>&1 || fail "man scnd in the root"
    version=$(in_root scnd --version 2>&1) || fail "scnd --version in the root: $version"
    echo "scnd.service is there, $state; man scn, scn.conf and scnd show their pages"
  else
    echo "man scn and scn.conf show their pages (no scnd in this build)"
  fi
  rm "$root/tmp/page.pnm"
  in_root apt-get purge -y -q $names > "$scratch/purge.log" 2>&1 || { tail -20 "$scratch/purge.log"; fail "apt-get purge"; }
  in_root apt-get autoremove --purge -y -q > /dev/null 2>&1
  for package in $names; do
    in_root dpkg -s "$package" > /dev/null 2>&1 && fail "$package is still installed"
  done
  left=$(awk '{print $2}' <<< "$listed" | grep -v '/$' | while read -r file; do
    [ -e "$root$file" ] || [ -L "$root$file" ] && echo "$file"; done || true)
  [ -z "$left" ] || fail "apt-get purge left: $left"
  rm -rf "$root/tmp/packages"
  # What is new since and belongs to no package still installed (the
  # dependencies apt-get pulled in stay) was left behind.
  cat "$root"/var/lib/dpkg/info/*.list | sort -u > "$scratch/owned"
  new=$(comm -13 "$scratch/before" <(snapshot) | comm -23 - "$scratch/owned")
  [ -z "$new" ] || fail "the packages left behind: $new"
  echo "apt-get purge leaves no file behind"
  ;;

sane-steps)
  # The steps as docs/sane.md shows them (the fenced block after "Every SANE
  # program of the machine"), run against the root: the install with the
  # root as DESTDIR, every other command inside it.
  libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
  make_root sane-utils,libusb-1.0-0
  mount_proc
  steps=$(awk '/^Every SANE program of the machine/ { want = 1 } want && /^```/ { if (inside) exit; inside = 1; next }
               inside { print }' "$source/docs/sane.md")
  [ -n "$steps" ] || fail "docs/sane.md shows no steps"
  echo "$steps"
  while read -r line; do
    [ -n "$line" ] || continue
    line=${line#sudo }
    case "$line" in
      cmake\ -S*) ;;  # configured so: the build tree under test has its own configuration
      cmake\ --build*) ;;
      cmake\ --install*)
        words=($line)
        [ "${words[2]}" = build/native ] || fail "the install step installs ${words[2]}"
        [ "${words[3]}" = --prefix ] || fail "the install step gives no prefix"
        # The build tree under test is configured without the option the
        # steps configure with; its install script takes it when run.
        (cd "$build" && DESTDIR=$root cmake -DSCN_SANE_SYSTEM=ON -DCMAKE_INSTALL_PREFIX="${words[4]}" \
          -P cmake_install.cmake) > "$scratch/install.log" 2>&1 || { cat "$scratch/install.log"; fail "$line"; }
        ;;
      *)
        in_root sh -c "SCN_BENCH=/usr/local/share/scn/examples/bench.json $line" > "$scratch/out" 2>&1 ||
          { cat "$scratch/out"; fail "$line"; }
        ;;
    esac
  done <<< "$steps"
  backend=$(readlink "$root/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/sane/libsane-scn.so.1") ||
    fail "no link of the backend in the system's SANE folder"
  [ "$backend" = "/usr/local/$libdir/sane/libsane-scn.so.1" ] || fail "the system's link names $backend"
  listed=$(in_root sh -c 'SCN_BENCH=/usr/local/share/scn/examples/bench.json timeout 60 scanimage -L')
  [ "$(grep -c "^device \`scn:" <<< "$listed")" = 12 ] || fail "the system's scanimage -L lists: $listed"
  echo "the system's SANE loads the backend installed under /usr/local: scanimage -L lists the bench's 12 scanners"
  ;;
*)
  fail "no check $check"
  ;;
esac
