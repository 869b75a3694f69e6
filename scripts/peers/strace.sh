#!/usr/bin/env bash
# strace shows which locks the peers take (the interop lock tests trace
# them). Debian package strace.
set -uo pipefail
command -v strace >/dev/null 2>&1 && exit 0
if [ "$(id -u)" != 0 ] || ! command -v apt-get >/dev/null 2>&1; then
  echo "strace: not installed (sudo apt-get install strace)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get install -y -qq strace >/dev/null 2>&1 ||
  { apt-get update -qq >/dev/null 2>&1 && apt-get install -y -qq strace >/dev/null 2>&1; } || {
    echo "strace: apt-get install strace failed" >&2
    exit 1
  }
command -v strace >/dev/null 2>&1
