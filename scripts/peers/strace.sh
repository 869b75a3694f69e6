#!/usr/bin/env bash
# strace shows which locks the peers take (the interop lock tests trace
# them). Debian package strace.
set -uo pipefail
# shellcheck source=scripts/peers/apt.bash
. "$(dirname "$0")/apt.bash"
peer_install_command strace
