#!/usr/bin/env bash
# mandoc checks the man pages (the man page lint test). Debian package mandoc.
set -euo pipefail
command -v mandoc >/dev/null 2>&1 && exit 0
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -qq mandoc >/dev/null 2>&1 ||
    { apt-get update -qq >/dev/null && apt-get install -y -qq mandoc >/dev/null; }
else
  echo "mandoc: not installed (sudo apt-get install mandoc)" >&2
  exit 1
fi
