# Sourced by the tests whose servers listen inside a network namespace of
# their own, with only loopback in it.
# network_namespace [m]: sets enter to the unshare command that makes one (and
# a mount namespace of its own beside it with m), as root or through a user
# namespace; ends the test as skipped (77) where neither can be made.
network_namespace() {
  local more=${1:-}
  if [ "$(id -u)" = 0 ]; then
    enter=(unshare "-n$more")
  elif unshare "-rn$more" true 2> /dev/null; then
    enter=(unshare "-rn$more")
  else
    echo "no network namespace can be made here (not root, no user namespaces)"
    exit 77
  fi
}
