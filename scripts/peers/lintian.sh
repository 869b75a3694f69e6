#!/usr/bin/env bash
# lintian checks the Debian package (the package check fails on any error
# it reports). Debian package lintian.
set -uo pipefail
# shellcheck source=scripts/peers/apt.bash
. "$(dirname "$0")/apt.bash"
peer_install_command lintian
