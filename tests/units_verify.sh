#!/usr/bin/env bash
# The systemd units in packaging/systemd pass `systemd-analyze verify`, with the installed
# paths of the programs pointed at this build (verify checks that each command exists).
# Usage: units_verify.sh UNITS_FOLDER CORVANED CORVANE_BOARD
set -euo pipefail
units=$1 corvaned=$2 board=$3
source "$(dirname "$0")/support/lib.sh"

if ! command -v systemd-analyze >/dev/null; then
  echo "SKIP: systemd-analyze is not installed here"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for unit in "$units"/*.service "$units"/*.timer; do
  [ -e "$unit" ] || continue
  sed -e "s#/usr/lib/corvane/corvaned#$corvaned#g" -e "s#/usr/bin/corvane-board#$board#g" \
    "$unit" >"$work/$(basename "$unit")"
done
[ -e "$work/corvane.service" ] || fail "no corvane.service in $units"
# verify prints its findings and fails on errors; warnings are findings too.
findings=$(cd "$work" && systemd-analyze verify --man=no ./*.service 2>&1) || fail "$findings"
[ -z "$findings" ] || fail "systemd-analyze verify: $findings"

# The system user the units run as, made in an empty root of our own.
mkdir -p "$work/etc"
systemd-sysusers --root="$work" "$units/corvane.sysusers.conf" ||
  fail "systemd-sysusers refused corvane.sysusers.conf"
grep -q '^corvane:' "$work/etc/passwd" || fail "corvane.sysusers.conf makes no user corvane"
echo PASS
