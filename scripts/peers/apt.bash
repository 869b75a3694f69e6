# Sourced by the peer scripts (not a peer itself: ensure-peers.sh runs the
# *.sh files only). Installs through apt, quietly; a failed apt step is
# tried once more after refreshing the package lists, which a fresh
# machine does not have yet.

export DEBIAN_FRONTEND=noninteractive
# Where the apt steps write their output; a script that shows it on
# failure names a file.
: "${PEER_LOG:=/dev/null}"

# True when this process may install: root, with apt-get.
peer_can_install() {
  [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1
}

# Runs the apt step "$@"; when it fails, refreshes the package lists and
# runs it again. The step is tried again even when the refresh fails: one
# unreachable source fails the whole update, yet the other lists are new.
peer_apt_retry() {
  "$@" >>"$PEER_LOG" 2>&1 && return 0
  apt-get update -qq >>"$PEER_LOG" 2>&1
  "$@" >>"$PEER_LOG" 2>&1
}

# The whole job of a peer that is one Debian package giving a command of
# its own name: nothing when the command is there, else the package
# installed. NOT_INSTALLED follows "NAME: not installed" when this process
# cannot install (default: how to install it by hand).
peer_install_command() {
  local name=$1
  local not_installed=${2:- (sudo apt-get install $1)}
  command -v "$name" >/dev/null 2>&1 && return 0
  if ! peer_can_install; then
    echo "$name: not installed$not_installed" >&2
    return 1
  fi
  peer_apt_retry apt-get install -y -qq "$name" || {
    echo "$name: apt-get install $name failed" >&2
    return 1
  }
  command -v "$name" >/dev/null 2>&1
}
