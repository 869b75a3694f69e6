#!/usr/bin/env bash
# Installs crashmail, the JAM and *.MSG tosser the interoperability tests run
# against, when it is missing. Quiet and quick when it is already there.
set -uo pipefail
# shellcheck source=scripts/peers/apt.bash
. "$(dirname "$0")/apt.bash"
peer_install_command crashmail ", and installing it needs root (apt-get install crashmail)"
