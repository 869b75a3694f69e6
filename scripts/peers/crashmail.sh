#!/usr/bin/env bash
# Installs crashmail, the JAM and *.MSG tosser the interoperability tests run
# against, when it is missing. Quiet and quick when it is already there.
set -uo pipefail
command -v crashmail >/dev/null 2>&1 && exit 0
if [ "$(id -u)" != 0 ]; then
  echo "crashmail: not installed, and installing it needs root (apt-get install crashmail)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
if ! apt-get install -y -qq crashmail >/dev/null 2>&1; then
  apt-get update -qq >/dev/null 2>&1
  apt-get install -y -qq crashmail >/dev/null 2>&1 || {
    echo "crashmail: apt-get install crashmail failed" >&2
    exit 1
  }
fi
command -v crashmail >/dev/null 2>&1
