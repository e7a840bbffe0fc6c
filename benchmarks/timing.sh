# Timing helpers of the benchmark scripts, sourced by them.

# Microseconds the command takes to write FILE anew (the one before is
# removed first, outside the time).
time_once() {  # FILE COMMAND...
  local file=$1
  shift
  rm -f "$file"
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  end=$(date +%s%N)
  echo $(((end - start) / 1000))
}

# The median of numbers a line each (microseconds), in seconds.
median() { sort -n | awk '{ a[NR] = $1 } END { printf "%.6f\n", a[int((NR + 1) / 2)] / 1e6 }'; }

# Width and height of a PNM or PNG file.
image_size() {
  case "$1" in
    *.png) od -An -tu1 -j16 -N8 "$1" |
             awk '{ print $1 * 16777216 + $2 * 65536 + $3 * 256 + $4, $5 * 16777216 + $6 * 65536 + $7 * 256 + $8 }' ;;
    *) grep -a -v '^#' "$1" | sed -n 2p ;;
  esac
}
