# What the scripts under Wine share: the Windows path of a file (Wine's drive
# Z: is the build machine's root) and a failure that says why.
export LC_ALL=C.UTF-8 # Wine reads the variables' names as UTF-8
windows() { echo "Z:${1//\//\\}"; }
fail() {
  echo "FAIL: $*"
  exit 1
}
