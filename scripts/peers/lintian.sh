#!/usr/bin/env bash
# lintian checks the Debian package (the package check fails on any error
# it reports). Debian package lintian.
set -uo pipefail
command -v lintian >/dev/null 2>&1 && exit 0
if [ "$(id -u)" != 0 ] || ! command -v apt-get >/dev/null 2>&1; then
  echo "lintian: not installed (sudo apt-get install lintian)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get install -y -qq lintian >/dev/null 2>&1 ||
  { apt-get update -qq >/dev/null 2>&1 && apt-get install -y -qq lintian >/dev/null 2>&1; } || {
    echo "lintian: apt-get install lintian failed" >&2
    exit 1
  }
command -v lintian >/dev/null 2>&1
