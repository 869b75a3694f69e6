#!/usr/bin/env bash
# mandoc checks the man pages (the man page lint test). Debian package mandoc.
set -uo pipefail
# shellcheck source=scripts/peers/apt.bash
. "$(dirname "$0")/apt.bash"
peer_install_command mandoc
