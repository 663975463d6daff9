#!/usr/bin/env bash
# The shipped systemd units: systemd-analyze verify finds nothing to say of
# them, and the templated service's exposure stays at 2.0 or less.
#   units_test.sh SOURCE_DIR ZUVEDUR_BINARY
# Ends with 77 (skipped) where systemd-analyze is not installed.
set -euo pipefail
source_dir=$(cd "$1" && pwd)
binary=$2
command -v systemd-analyze >/dev/null || { echo "systemd-analyze not found: skipped"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The units name the installed binary; here it is this build's.
for unit in zuvedur-backup.service zuvedur-backup.timer zuvedur-backup@.service \
            zuvedur-backup@.timer; do
  sed "s|/usr/bin/zuvedur|$binary|g" "$source_dir/examples/$unit" >"$work/$unit"
done
cd "$work"
fail=0
for units in "zuvedur-backup.service zuvedur-backup.timer" \
             "zuvedur-backup@paris.service zuvedur-backup@paris.timer"; do
  # shellcheck disable=SC2086
  if ! said=$(systemd-analyze verify --man=no $(printf './%s ' $units) 2>&1) || [ -n "$said" ]; then
    echo "systemd-analyze verify $units:"
    echo "$said"
    fail=1
  fi
done
level=$(systemd-analyze security --offline=true ./zuvedur-backup@paris.service 2>/dev/null |
        sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
if [ -z "$level" ] || ! awk -v l="$level" 'BEGIN { exit !(l <= 2.0) }'; then
  echo "exposure of zuvedur-backup@.service: '${level}' (wanted 2.0 or less)"
  fail=1
fi
exit $fail
