#!/usr/bin/env bash
# Checks the Debian packages made from this build, without installing them: they are built once
# (build), then checked by lintian with the desktop entry, manual pages and bash completions
# (lint), the server package for what it must hold and what it must not need, Qt or X (server),
# and unpacked into scratch folders, as apt would lay them out, whose programs must run from
# another folder (version, workers); the server's postinst, run with stand-ins for the system's
# tools, for what it asks of a running bank on upgrade (upgrade).
# Usage: package_check.sh build CPACK BUILD_DIR OUT_DIR PACKAGE...
#        package_check.sh lint|version|server|workers|upgrade OUT_DIR
# corvane-server is always made; corvane, the window, only in a build with it.
set -euo pipefail

fail() { echo "FAIL: $*" >&2; exit 1; }

mode=${1-}
case "$mode" in
  build) [ $# -ge 5 ] || fail "usage: package_check.sh build CPACK BUILD_DIR OUT_DIR PACKAGE..." ;;
  lint | version | server | workers | upgrade)
    [ $# -eq 2 ] || fail "usage: package_check.sh $mode OUT_DIR" ;;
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

# the_deb OUT_DIR PACKAGE: the one .deb of PACKAGE in OUT_DIR.
the_deb() {
  local debs=("$1/$2"_*.deb)
  [ -f "${debs[0]}" ] || fail "no package $2 in $1: the package_build test makes it"
  [ ${#debs[@]} -eq 1 ] || fail "more than one package $2 in $1: ${debs[*]}"
  echo "${debs[0]}"
}
# has_deb OUT_DIR PACKAGE: whether this build made PACKAGE (the window is optional).
has_deb() { compgen -G "$1/$2_*.deb" >/dev/null; }
# Sets debs to the packages of this build, the server first: what apt would install for the
# window.
load_debs() {
  local list
  list=$(the_deb "$1" corvane-server)
  ! has_deb "$1" corvane || list+=$'\n'$(the_deb "$1" corvane)
  mapfile -t debs <<<"$list"
}

# Unpacks the given packages into one new scratch folder, as installing them would, and prints
# that folder.
unpack() {
  local root deb
  root=$(mktemp -d -t corvane-unpacked.XXXXXX)
  for deb in "$@"; do dpkg-deb -x "$deb" "$root" || fail "dpkg-deb -x $deb failed"; done
  echo "$root"
}

# The programs must not depend on the folder they are started from, nor on a display.
run_away() { (cd "$away" && env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$@"); }

case "$mode" in
build)
  cpack=$2 build_dir=$3 out=$4
  shift 4
  rm -rf "$out"
  mkdir -p "$out"
  "$cpack" --config "$build_dir/CPackConfig.cmake" -G DEB -B "$out" >"$out/cpack.log" 2>&1 ||
    { cat "$out/cpack.log"; fail "cpack failed"; }
  # Exactly the packages this build should make: a file installed without a component, say,
  # would make a third.
  made=$(for deb in "$out"/*.deb; do [ -f "$deb" ] && dpkg-deb -f "$deb" Package; done | sort)
  expected=$(printf '%s\n' "$@" | sort)
  [ "$made" = "$expected" ] ||
    { cat "$out/cpack.log"; fail "cpack made '$(echo $made)', not '$(echo $expected)'"; }
  load_debs "$out"
  for deb in "${debs[@]}"; do
    dpkg-deb -I "$deb"
    dpkg-deb -c "$deb"
  done
  # Two packages that ship one file cannot be installed together.
  shared=$(for deb in "${debs[@]}"; do
    dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' || true
  done | sort | uniq -d)
  [ -z "$shared" ] || fail "files in more than one package: $(echo $shared)"
  ;;

lint)
  load_debs "$2"
  # Errors fail; warnings and notes are shown. Known ones are listed in the README.
  lintian --pedantic --display-info --fail-on error "${debs[@]}" ||
    fail "lintian found errors in ${debs[*]}"
  root=$(unpack "${debs[@]}")
  scratch+=("$root")

  if has_deb "$2" corvane; then
    entry=$root/usr/share/applications/corvane.desktop
    [ -f "$entry" ] || fail "the package corvane has no desktop entry"
    desktop-file-validate "$entry" || fail "desktop-file-validate refused $entry"
    icon=$(sed -n 's/^Icon=//p' "$entry")
    [ -f "$root/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] ||
      fail "the desktop entry's icon $icon is not in the hicolor theme"
    exec_line=$(sed -n 's/^Exec=//p' "$entry")
    [ -x "$root/usr/bin/${exec_line%% *}" ] || fail "the desktop entry runs $exec_line, not in usr/bin"
  fi

  # Every program on the path and the worker has its page, in the section of its folder, and
  # every page renders cleanly.
  for program in "$root"/usr/bin/* "$root"/usr/sbin/* "$root"/usr/lib/corvane/ChildProcess/Lintack; do
    [ -e "$program" ] || continue
    name=$(basename "$program") section=1
    [ "$(basename "$(dirname "$program")")" != sbin ] || section=8
    [ -f "$root/usr/share/man/man$section/$name.$section.gz" ] ||
      fail "$name has no manual page in section $section"
  done
  # bash-completion loads a completion by the name of the program being completed: each file
  # must be named after a program on the path, and be data, not a program.
  for completion in "$root"/usr/share/bash-completion/completions/*; do
    [ -e "$completion" ] || continue
    name=$(basename "$completion")
    [ -x "$root/usr/bin/$name" ] || [ -x "$root/usr/sbin/$name" ] ||
      fail "the bash completion $name completes no program of the packages"
    [ ! -x "$completion" ] || fail "the bash completion $name is executable"
  done
  # Each page's SEE ALSO names every other page of the packages, as name(section).
  pages=()
  for page in "$root"/usr/share/man/man*/*.gz; do
    name=$(basename "$page" .gz)
    pages+=("${name%.*}(${name##*.})")
  done
  for page in "$root"/usr/share/man/man*/*.gz; do
    name=$(basename "$page" .gz)
    see_also=$(zcat "$page" | sed -n '/^\.SH SEE ALSO/,/^\.SH [^S]/p' |
      sed -n -E 's/^\.BR ([^ ]+) \(([0-9])\).*/\1(\2)/p' | sed 's/\\-/-/g')
    for sibling in "${pages[@]}"; do
      [ "$sibling" != "${name%.*}(${name##*.})" ] || continue
      grep -qxF "$sibling" <<<"$see_also" || fail "$name's SEE ALSO does not name $sibling"
    done
  done
  echo "SEE ALSO: each of ${pages[*]} names the others"
  for page in "$root"/usr/share/man/man*/*.gz; do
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
  load_debs "$2"
  root=$(unpack "${debs[@]}")
  away=$(mktemp -d -t corvane-away.XXXXXX)
  scratch+=("$root" "$away")
  # Each program with the package it comes in; the window is there only in a build with it.
  programs=("usr/sbin/corvaned corvane-server" "usr/bin/corvanectl corvane-server"
            "usr/bin/corvane-board corvane-server")
  ! has_deb "$2" corvane || programs+=("usr/bin/corvane corvane")
  for entry in "${programs[@]}"; do
    read -r program package <<<"$entry"
    name=$(basename "$program")
    version=$(dpkg-deb -f "$(the_deb "$2" "$package")" Version)
    out=$(run_away "$root/$program" --version 2>&1) ||
      fail "$name --version, unpacked and started from another folder, failed: $out"
    [ "${out##* }" = "$version" ] || fail "$name --version says '$out', not version $version"
    echo "$name --version: $out"
  done
  ;;

server)
  # A server installs corvane-server alone: nothing in it may pull in Qt or X. Its Depends come
  # from dpkg-shlibdeps over its own programs, and each of them links only what ldd shows.
  deb=$(the_deb "$2" corvane-server)
  depends=$(dpkg-deb -f "$deb" Depends)
  echo "corvane-server Depends: $depends"
  grep -q 'libc6' <<<"$depends" || fail "corvane-server's Depends name no libc6: dpkg-shlibdeps did not run"
  ! grep -Eqi 'libqt|qt6|libx|libgl' <<<"$depends" ||
    fail "corvane-server depends on Qt or X: $depends"
  # The metrics units need node_exporter's textfile folder; the bank itself does not.
  recommends=$(dpkg-deb -f "$deb" Recommends)
  [[ ", $recommends, " == *", prometheus-node-exporter, "* ]] ||
    fail "corvane-server does not recommend prometheus-node-exporter: Recommends: $recommends"
  [[ " $depends " != *prometheus-node-exporter* ]] ||
    fail "corvane-server depends on prometheus-node-exporter, which it only recommends: $depends"
  root=$(unpack "$deb")
  scratch+=("$root")

  # What a server runs and reads, each in this package: not left to the window's package, and
  # not left out of the install.
  for path in usr/sbin/corvaned usr/lib/corvane/corvaned usr/lib/corvane/ChildProcess/Lintack \
    usr/bin/corvane-board usr/bin/corvanectl \
    usr/share/man/man8/corvaned.8.gz usr/share/man/man1/corvane-board.1.gz \
    usr/share/man/man1/corvanectl.1.gz usr/share/man/man1/Lintack.1.gz \
    usr/share/bash-completion/completions/corvane-board \
    usr/share/bash-completion/completions/corvanectl \
    usr/lib/systemd/system/corvane.service usr/lib/systemd/system/corvane-board-metrics.service \
    usr/lib/systemd/system/corvane-manager-metrics.service usr/lib/sysusers.d/corvane.conf; do
    [ -e "$root/$path" ] || fail "corvane-server has no /$path"
  done
  # Each unit's commands are in the package, or (/bin/sh, /bin/ln, /bin/rm) on every Debian
  # system; its working folder and documentation are in the package, and so is the home of the
  # system user: the units were made for the package's prefix, not for the folder CPack
  # installed into.
  for unit in "$root"/usr/lib/systemd/system/*.service; do
    while read -r command; do
      [ -e "$root$command" ] || [[ $command == /bin/* && -x $command ]] ||
        fail "$(basename "$unit") runs $command, which corvane-server does not have"
    done < <(sed -n -E 's/^Exec[A-Za-z]*=[-+@:!]*([^ ]+).*/\1/p' "$unit")
    while read -r path; do
      [[ $path == /usr/* ]] && [ -e "$root$path" ] ||
        fail "$(basename "$unit") names $path, which corvane-server does not have"
    done < <(sed -n 's/^WorkingDirectory=//p' "$unit"; grep -o 'file://[^ ]*' "$unit" | sed 's#^file://##')
  done
  home=$(awk '$1 == "u" { print $NF }' "$root/usr/lib/sysusers.d/corvane.conf")
  [ "$home" = /usr/lib/corvane ] && [ -d "$root$home" ] ||
    fail "the system user's home is '$home', not the package's /usr/lib/corvane"
  echo "corvane-server has the programs, pages, completions and units of a server"

  checked=()
  while IFS= read -r -d '' program; do
    # A static program (the worker) links nothing; ldd says so and fails.
    libraries=$(ldd "$program" 2>/dev/null) || continue
    name=${program#"$root"/}
    graphical=$(awk '{ print $1 }' <<<"$libraries" | grep -Ei '^(libqt|libx11|libxcb|libgl|libegl|libwayland)' || true)
    [ -z "$graphical" ] || fail "$name links Qt or X: $(echo $graphical)"
    checked+=("$(basename "$program")")
  done < <(find "$root/usr" -type f -perm -u+x -print0)
  for program in corvaned corvane-board corvanectl; do
    [[ " ${checked[*]} " == *" $program "* ]] || fail "$program was not among the programs ldd checked: ${checked[*]}"
  done
  echo "ldd: no Qt or X library in ${checked[*]}"
  ;;

workers)
  out_dir=$2
  away=$(mktemp -d -t corvane-away.XXXXXX)
  scratch+=("$away")
  log=$away/manager.log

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
  logged() { grep -Ec "(^|[^0-9])[0-9]+ process $1!\$" "$log" || true; }

  # run_bank ROOT PROGRAM ARG...: starts the unpacked manager from another folder without a
  # display, sees its 200 workers, and ends it with SIGTERM.
  run_bank() {
    local root=$1 program=$2
    shift 2
    local name="${program##*/}${*:+ $*}"
    unpacked_dir=$(cd "$root/usr/lib/corvane" && pwd -P)
    (cd "$away" && exec env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM \
      "$root/$program" "$@" >"$log" 2>&1) &
    manager=$!

    for _ in $(seq 600); do
      kill -0 "$manager" 2>/dev/null || { tail -n 20 "$log"; fail "$name ended by itself"; }
      check_workers
      [ ${#problems[@]} -eq 0 ] || { tail -n 20 "$log"; fail "$name: wrong workers: ${problems[*]}"; }
      [ "$channels_seen" -lt 200 ] || break
      sleep 0.1
    done
    [ "$channels_seen" -eq 200 ] ||
      { tail -n 20 "$log"; fail "$name: after 60 s, $channels_seen of 200 workers run in $unpacked_dir"; }
    echo "$name: 200 workers run as ./ChildProcess/Lintack K N in $unpacked_dir"

    # Log lines go to the output as in the window, each with its time stamp before it.
    for _ in $(seq 100); do [ "$(logged created)" -ge 200 ] && break; sleep 0.1; done
    [ "$(logged created)" -eq 200 ] || { tail -n 20 "$log"; fail "$name: the log has $(logged created) of 200 'N process created!' lines"; }

    kill -TERM "$manager"
    local state='' status=0
    for _ in $(seq 300); do
      state=$(sed 's/.*) //' "/proc/$manager/stat" 2>/dev/null | cut -d' ' -f1) || state=
      [ -n "$state" ] && [ "$state" != Z ] || break
      sleep 0.1
    done
    [ "$state" = Z ] || [ -z "$state" ] || { tail -n 20 "$log"; fail "$name did not end within 30 s of SIGTERM"; }
    wait "$manager" || status=$?
    manager=
    [ $status -eq 0 ] || { tail -n 20 "$log"; fail "$name exited with $status on SIGTERM, not 0"; }
    local left=($(workers_in "$unpacked_dir"))
    [ ${#left[@]} -eq 0 ] || fail "$name: ${#left[@]} processes still run in $unpacked_dir after the manager ended: ${left[*]:0:10}"
    [ "$(logged killed)" -eq 200 ] || { tail -n 20 "$log"; fail "$name: the log has $(logged killed) of 200 'N process killed!' lines"; }
    local board=/dev/shm/ChannelMessage
    # Every slot empty: a zero at its first byte (what stood behind an old text may stay).
    [ ! -e "$board" ] || [ "$(od -An -tu1 -w512 -v "$board" | awk '$1 != 0 { n++ } END { print n + 0 }')" -eq 0 ] ||
      fail "$name: the board is not empty after the manager ended"
    echo "$name: SIGTERM: exited with 0, no worker left, the board is empty"
    unpacked_dir=
  }

  # The window's program without a window, with both packages installed as apt would: it runs
  # corvaned from its own folder.
  if has_deb "$out_dir" corvane; then
    load_debs "$out_dir"
    root=$(unpack "${debs[@]}")
    scratch+=("$root")
    run_bank "$root" usr/bin/corvane --no-window
  fi
  # corvaned through its link, with the server package alone, as on a server.
  root=$(unpack "$(the_deb "$out_dir" corvane-server)")
  scratch+=("$root")
  run_bank "$root" usr/sbin/corvaned
  ;;
upgrade)
  # The postinst as the package has it, with /etc/default/corvane and the service's socket moved
  # into the scratch folder and every tool it calls a stand-in on PATH that logs how it was
  # called: nothing is installed, asked of a real manager, or run as another user.
  scripts=$(mktemp -d -t corvane-scripts.XXXXXX)
  scratch+=("$scripts")
  dpkg-deb -e "$(the_deb "$2" corvane-server)" "$scripts/control"
  grep -q /etc/default/corvane "$scripts/control/postinst" ||
    fail "the postinst reads no /etc/default/corvane"
  grep -q /run/corvane/control "$scripts/control/postinst" ||
    fail "the postinst does not look for the service's socket"
  sed -e "s|/etc/default/corvane|$scripts/default|g" -e "s|/run/corvane/control|$scripts/control.socket|g" \
    "$scripts/control/postinst" >"$scripts/postinst"
  mkdir "$scripts/bin"
  # stand_in NAME BODY: a program NAME that logs its arguments, then runs BODY.
  stand_in() {
    printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n%s\n' "$1" "$scripts" "$2" >"$scripts/bin/$1"
    chmod +x "$scripts/bin/$1"
  }
  stand_in systemd-sysusers 'exit 0'
  stand_in runuser '[ "$1 $2 $3" = "-u corvane --" ] || exit 125; shift 3; exec "$@"'
  stand_in corvanectl 'echo "renewed, as a stand-in"; exit ${RENEWS:-0}'
  asked="corvanectl --control $scripts/control.socket restart outdated --rolling"
  # case: label | postinst arguments | environment | /etc/default/corvane | asks the bank
  cases=(
    "first install|configure|RUNNING=1|CORVANED_OPTIONS=\"--watchdog 30\"|no"
    "upgrade, service running|configure 1.1.0|RUNNING=1|CORVANED_OPTIONS=\"--watchdog 30\"|yes"
    "upgrade, no defaults file|configure 1.1.0|RUNNING=1|-|yes"
    "upgrade, service stopped|configure 1.1.0|||no"
    "upgrade, renewal halts|configure 1.1.0|RUNNING=1 RENEWS=1||yes"
    "upgrade, turned off|configure 1.1.0|RUNNING=1|CORVANE_RENEW_ON_UPGRADE=no|no"
    "upgrade, turned on|configure 1.1.0|RUNNING=1|CORVANE_RENEW_ON_UPGRADE=yes|yes"
    "abort-upgrade|abort-upgrade 1.2.0|RUNNING=1||no"
  )
  for case in "${cases[@]}"; do
    IFS='|' read -r label arguments environment defaults asks <<<"$case"
    rm -f "$scripts/calls" "$scripts/default" "$scripts/control.socket"
    [ "$defaults" = - ] || printf '%s\n' "$defaults" >"$scripts/default"
    # A socket that the service would listen on; perl-base is in every Debian system.
    if [[ $environment == *RUNNING=1* ]]; then
      perl -MIO::Socket::UNIX -e \
        'IO::Socket::UNIX->new(Type => SOCK_STREAM(), Local => $ARGV[0], Listen => 1) or die "$!\n"' \
        "$scripts/control.socket" || fail "cannot make a socket in $scripts"
    fi
    # shellcheck disable=SC2086
    out=$(env $environment PATH="$scripts/bin:/usr/bin:/bin" sh "$scripts/postinst" $arguments 2>&1) ||
      fail "$label: the postinst failed: $out"
    calls=$(cat "$scripts/calls" 2>/dev/null || true)
    if [ "$asks" = yes ]; then
      grep -qxF "$asked" <<<"$calls" || fail "$label: the bank was not asked to renew: $calls"
      grep -q "renewing the bank's outdated channels" <<<"$out" || fail "$label: nothing said: $out"
    else
      ! grep -q '^corvanectl' <<<"$calls" || fail "$label: the bank was asked: $calls"
    fi
    if [[ $environment == *RENEWS=1* ]]; then
      grep -q "were not all renewed" <<<"$out" || fail "$label: a halted renewal was not said: $out"
    fi
    echo "postinst $arguments ($label): $(if [ "$asks" = yes ]; then echo asks the bank; else echo asks nothing; fi)"
  done
  ;;
esac
