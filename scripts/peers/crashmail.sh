#!/usr/bin/env bash
# Installs crashmail, the JAM and *.MSG tosser the interoperability tests run
# against, when it is missing, and strace, which the tests use to see the
# tosser's locks and to hold it back between two of its steps. Quiet and
# quick when both are there.
set -uo pipefail
have() { command -v "$1" >/dev/null 2>&1; }
have crashmail && have strace && exit 0
if [ "$(id -u)" != 0 ]; then
  echo "crashmail: crashmail or strace not installed, and installing them needs root (apt-get install crashmail strace)" >&2
  have crashmail
  exit
fi
export DEBIAN_FRONTEND=noninteractive
if ! apt-get install -y -qq crashmail strace >/dev/null 2>&1; then
  apt-get update -qq >/dev/null 2>&1
  apt-get install -y -qq crashmail strace >/dev/null 2>&1 || {
    echo "crashmail: apt-get install crashmail strace failed" >&2
  }
fi
have crashmail
