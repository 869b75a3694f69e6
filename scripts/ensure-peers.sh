#!/usr/bin/env bash
# Installs the independent programs the interoperability tests run against
# and the tools some tests need: each scripts/peers/NAME.sh installs one.
# As root they install through apt; otherwise they say what is missing and
# the tests that need it skip. A peer that cannot be installed never stops
# the build or the other tests.
set -uo pipefail
cd "$(dirname "$0")/.."
for script in scripts/peers/*.sh; do
  [ -e "$script" ] || continue
  bash "$script" || echo "ensure-peers: $(basename "$script" .sh) not installed; its tests skip" >&2
done
exit 0
