#!/usr/bin/env bash
# Installs jamnntpd, the NNTP server over JAM areas, for tests/interop.
#
# Debian's amd64 build reads the JAM index with the wrong record size, so
# the i386 build of the same package is unpacked into a private folder
# (it needs only the i386 C library): the tests run
#   /opt/tolvar-peers/jamnntpd/usr/sbin/jamnntpd
# or whatever TOLVAR_JAMNNTPD names. Quiet when it is there already;
# never fails the build (ensure-peers.sh ignores a failure, the tests skip).
set -uo pipefail

prefix=${TOLVAR_PEERS_DIR:-/opt/tolvar-peers}/jamnntpd
binary=$prefix/usr/sbin/jamnntpd
[ -x "$binary" ] && exit 0

# shellcheck source=scripts/peers/apt.bash
. "$(dirname "$0")/apt.bash"
if ! peer_can_install; then
  echo "jamnntpd: not installed; as root this script installs the i386 build into $prefix" >&2
  exit 1
fi

PEER_LOG=$(mktemp)
trap 'rm -f "$PEER_LOG"; rm -rf "${work:-}"' EXIT
fail() {
  echo "jamnntpd: $1 failed:" >&2
  tail -n 5 "$PEER_LOG" >&2
  exit 1
}

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386 >>"$PEER_LOG" 2>&1 || fail "adding the i386 architecture"
fi
if ! dpkg-query -W -f='${Status}' libc6:i386 2>/dev/null | grep -q 'ok installed'; then
  # The lists know no i386 package before an update.
  apt-get update -qq >>"$PEER_LOG" 2>&1 || fail "apt-get update"
  apt-get install -y -qq libc6:i386 >>"$PEER_LOG" 2>&1 || fail "installing libc6:i386"
fi
work=$(mktemp -d)
download() { (cd "$work" && apt-get download -qq jamnntpd:i386); }
peer_apt_retry download || fail "downloading jamnntpd:i386"
mkdir -p "$prefix" && dpkg -x "$work"/jamnntpd_*_i386.deb "$prefix" >>"$PEER_LOG" 2>&1 ||
  fail "unpacking jamnntpd:i386"
[ -x "$binary" ] || fail "finding $binary in the package"
echo "jamnntpd: installed the i386 build as $binary"
