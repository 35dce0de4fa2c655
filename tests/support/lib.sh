# Shared by the shell-level tests: bounded waits, free ports, and ending what a test started.
# Every process a test starts goes through `started`, and `end_all` (run by the EXIT trap,
# also on failure) ends each of them by its own process number.

pids=()

# A board of the test's own, for everything it starts, so that other tests' banks run beside;
# removed with the test's other leftovers.
own_board() {
  export CORVANE_BOARD=ChannelMessage-$1-$$
  rm -f "/dev/shm/$CORVANE_BOARD"
}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Remembers a process started in the background; `reaped` forgets one the test waited for,
# so that its number, free again, is never signalled.
started() { pids+=("$1"); }
reaped() {
  local kept=() pid
  for pid in "${pids[@]}"; do [ "$pid" = "$1" ] || kept+=("$pid"); done
  pids=("${kept[@]}")
}

end_all() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}

# wait_for SECONDS DESCRIPTION COMMAND...: polls COMMAND until it succeeds, or fails the test.
wait_for() {
  local bound=$1 what=$2
  shift 2
  local deadline=$((SECONDS + bound))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || fail "waited ${bound}s for $what"
    sleep 0.2
  done
}

# A TCP port on 127.0.0.1 that nothing listens on right now.
free_port() {
  python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}
