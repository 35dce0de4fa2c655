#!/usr/bin/env bash
# Checks the Debian package made from this build, without installing it: it is built once
# (build), then checked by lintian with its desktop entry and manual pages (lint), and unpacked
# into scratch folders whose programs must run from another folder (version, workers).
# Usage: package_check.sh build CPACK BUILD_DIR OUT_DIR
#        package_check.sh lint|version|workers OUT_DIR
# Exit code 77: skipped, with the reason on the output.
set -euo pipefail

fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIP: $*"; exit 77; }

mode=${1-}
case "$mode" in
  build) [ $# -eq 4 ] || fail "usage: package_check.sh build CPACK BUILD_DIR OUT_DIR" ;;
  lint | version | workers) [ $# -eq 2 ] || fail "usage: package_check.sh $mode OUT_DIR" ;;
  *) fail "unknown mode '$mode'" ;;
esac

# Scratch folders and processes of this run, removed and ended however it ends.
scratch=()
manager=
unpacked_dir=
cleanup() {
  if [ -n "$manager" ] && kill -0 "$manager" 2>/dev/null; then
    kill -KILL "$manager" 2>/dev/null || true
    wait "$manager" 2>/dev/null || true
  fi
  # Workers run with their folder inside this run's own scratch folder: nobody else's do.
  if [ -n "$unpacked_dir" ]; then
    local pid
    for pid in $(workers_in "$unpacked_dir"); do kill -KILL "$pid" 2>/dev/null || true; done
  fi
  [ ${#scratch[@]} -eq 0 ] || rm -rf "${scratch[@]}"
}
trap cleanup EXIT

# Prints the ids of live processes whose current folder is $1.
workers_in() {
  local link
  # find fails for processes that end while it looks: not an error here.
  { find /proc/[0-9]*/cwd -maxdepth 0 -lname "$1" 2>/dev/null || true; } | while read -r link; do
    link=${link#/proc/}
    echo "${link%/cwd}"
  done
}

the_deb() {
  local debs=("$1"/corvane_*.deb)
  [ -f "${debs[0]}" ] || fail "no package in $1: the package_build test makes it"
  [ ${#debs[@]} -eq 1 ] || fail "more than one package in $1: ${debs[*]}"
  echo "${debs[0]}"
}

# Unpacks the package into a new scratch folder and prints that folder.
unpack() {
  local root
  root=$(mktemp -d -t corvane-unpacked.XXXXXX)
  dpkg-deb -x "$1" "$root" || fail "dpkg-deb -x $1 failed"
  echo "$root"
}

# The programs must not depend on the folder they are started from, nor on a display.
run_away() { (cd "$away" && env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$@"); }

case "$mode" in
build)
  cpack=$2 build_dir=$3 out=$4
  rm -rf "$out"
  mkdir -p "$out"
  "$cpack" --config "$build_dir/CPackConfig.cmake" -G DEB -B "$out" >"$out/cpack.log" 2>&1 ||
    { cat "$out/cpack.log"; fail "cpack failed"; }
  deb=$(the_deb "$out")
  dpkg-deb -I "$deb"
  dpkg-deb -c "$deb"
  ;;

lint)
  deb=$(the_deb "$2")
  # Errors fail; warnings and notes are shown. Known ones are listed in the README.
  lintian --pedantic --display-info --fail-on error "$deb" ||
    fail "lintian found errors in $deb"
  root=$(unpack "$deb")
  scratch+=("$root")

  entry=$root/usr/share/applications/corvane.desktop
  [ -f "$entry" ] || fail "the package has no desktop entry"
  desktop-file-validate "$entry" || fail "desktop-file-validate refused $entry"
  icon=$(sed -n 's/^Icon=//p' "$entry")
  [ -f "$root/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] ||
    fail "the desktop entry's icon $icon is not in the hicolor theme"
  exec_line=$(sed -n 's/^Exec=//p' "$entry")
  [ -x "$root/usr/bin/${exec_line%% *}" ] || fail "the desktop entry runs $exec_line, not in usr/bin"

  # Every program on the path and the worker has its page, and every page renders cleanly.
  for program in "$root"/usr/bin/* "$root"/usr/lib/corvane/ChildProcess/Lintack; do
    name=$(basename "$program")
    [ -f "$root/usr/share/man/man1/$name.1.gz" ] || fail "$name has no manual page"
  done
  for page in "$root"/usr/share/man/man1/*.1.gz; do
    warnings=$(zcat "$page" | groff -man -z -ww 2>&1) || fail "groff cannot read $page"
    [ -z "$warnings" ] || fail "groff warns about $(basename "$page"): $warnings"
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null) ||
      fail "man -l cannot render $page"
    [ -z "$warnings" ] || fail "man warns about $(basename "$page"): $warnings"
    text=$(LC_ALL=C.UTF-8 MANWIDTH=80 MANPAGER=cat man -l "$page") || fail "man -l $page failed"
    grep -q '^NAME' <<<"$text" && grep -q '^SYNOPSIS' <<<"$text" ||
      fail "$(basename "$page") renders without NAME or SYNOPSIS"
    echo "man -l $(basename "$page"): $(wc -l <<<"$text") lines"
  done
  ;;

version)
  deb=$(the_deb "$2")
  root=$(unpack "$deb")
  away=$(mktemp -d -t corvane-away.XXXXXX)
  scratch+=("$root" "$away")
  version=$(dpkg-deb -f "$deb" Version)
  out=$(run_away "$root/usr/bin/corvane" --version 2>&1) ||
    fail "corvane --version, unpacked and started from another folder, failed: $out"
  grep -qF -- "$version" <<<"$out" || fail "corvane --version says '$out', not version $version"
  echo "corvane --version: $out"
  ;;

workers)
  deb=$(the_deb "$2")
  root=$(unpack "$deb")
  away=$(mktemp -d -t corvane-away.XXXXXX)
  scratch+=("$root" "$away")
  corvane=$root/usr/bin/corvane
  help=$(run_away "$corvane" --help 2>&1) || true
  grep -q -- '--no-window' <<<"$help" ||
    skip "corvane --help lists no --no-window, so the manager core cannot be started without a window"

  unpacked_dir=$(cd "$root/usr/lib/corvane" && pwd -P)
  log=$away/corvane.log
  (cd "$away" && exec env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM \
    "$corvane" --no-window >"$log" 2>&1) &
  manager=$!

  # Every channel's worker, each started by this manager from the unpacked folder, as
  # ./ChildProcess/Lintack KIND CHANNEL: A for 0 to 99, F for 100 to 199.
  check_workers() {
    local pid args stat ppid exe seen=()
    problems=()
    for pid in $(workers_in "$unpacked_dir"); do
      # The manager may work in that folder too, and a child between its fork and its exec
      # is not a worker yet; a process that ends between the listing and these reads is
      # not counted either.
      [ "$pid" != "$manager" ] || continue
      exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || continue
      [ "$exe" = "$unpacked_dir/ChildProcess/Lintack" ] || continue
      mapfile -d '' args 2>/dev/null <"/proc/$pid/cmdline" || continue
      read -r stat 2>/dev/null <"/proc/$pid/stat" || continue
      read -r _ ppid _ <<<"${stat##*) }"
      [ "$ppid" = "$manager" ] || { problems+=("$pid has parent $ppid"); continue; }
      [ ${#args[@]} -eq 3 ] && [ "${args[0]}" = ./ChildProcess/Lintack ] &&
        [[ ${args[2]} =~ ^[0-9]+$ ]] || { problems+=("$pid runs '${args[*]}'"); continue; }
      local channel=${args[2]} kind=A
      [ "$channel" -lt 100 ] || kind=F
      [ "$channel" -le 199 ] && [ "${args[1]}" = "$kind" ] ||
        { problems+=("$pid runs '${args[*]}'"); continue; }
      [ -z "${seen[$channel]-}" ] || problems+=("channel $channel has two workers")
      seen[$channel]=$pid
    done
    channels_seen=${#seen[@]}
  }
  for _ in $(seq 600); do
    kill -0 "$manager" 2>/dev/null || { tail -n 20 "$log"; fail "corvane --no-window ended by itself"; }
    check_workers
    [ ${#problems[@]} -eq 0 ] || { tail -n 20 "$log"; fail "wrong workers: ${problems[*]}"; }
    [ "$channels_seen" -lt 200 ] || break
    sleep 0.1
  done
  [ "$channels_seen" -eq 200 ] ||
    { tail -n 20 "$log"; fail "after 60 s, $channels_seen of 200 workers run in $unpacked_dir"; }
  echo "200 workers run as ./ChildProcess/Lintack K N in $unpacked_dir"

  # Log lines go to the output as in the window, each with its time stamp before it.
  logged() { grep -Ec "(^|[^0-9])[0-9]+ process $1!\$" "$log" || true; }
  for _ in $(seq 100); do [ "$(logged created)" -ge 200 ] && break; sleep 0.1; done
  [ "$(logged created)" -eq 200 ] || { tail -n 20 "$log"; fail "the log has $(logged created) of 200 'N process created!' lines"; }

  kill -TERM "$manager"
  for _ in $(seq 300); do
    state=$(sed 's/.*) //' "/proc/$manager/stat" 2>/dev/null | cut -d' ' -f1) || state=
    [ -n "$state" ] && [ "$state" != Z ] || break
    sleep 0.1
  done
  [ "$state" = Z ] || [ -z "$state" ] || { tail -n 20 "$log"; fail "corvane did not end within 30 s of SIGTERM"; }
  status=0
  wait "$manager" || status=$?
  manager=
  [ $status -eq 0 ] || { tail -n 20 "$log"; fail "corvane --no-window exited with $status on SIGTERM, not 0"; }
  left=($(workers_in "$unpacked_dir"))
  [ ${#left[@]} -eq 0 ] || fail "${#left[@]} processes still run in $unpacked_dir after the manager ended: ${left[*]:0:10}"
  [ "$(logged killed)" -eq 200 ] || { tail -n 20 "$log"; fail "the log has $(logged killed) of 200 'N process killed!' lines"; }
  board=/dev/shm/ChannelMessage
  # Every slot empty: a zero at its first byte (what stood behind an old text may stay).
  [ ! -e "$board" ] || [ "$(od -An -tu1 -w512 -v "$board" | awk '$1 != 0 { n++ } END { print n + 0 }')" -eq 0 ] ||
    fail "the board is not empty after the manager ended"
  echo "SIGTERM: corvane exited with 0, no worker left, the board is empty"
  ;;
esac
