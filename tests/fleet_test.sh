#!/usr/bin/env bash
# A fleet of three hosts on one machine, operated with corvanectl --host and watched by one
# Prometheus. Each host is a mount, process and UTS namespace with its own /dev/shm and /run,
# its own corvaned with 200 real workers, the package's metrics commands (corvane-board's
# and corvanectl's, every second) for Debian's node_exporter on its own loopback address, and
# an sshd listening only there (127.0.0.2, .3, .4). ssh runs with a configuration and keys of the
# test's own, made here and thrown away. Needs root, for the namespaces: skipped (77) without.
# Usage: fleet_test.sh CORVANED CORVANECTL CORVANE_BOARD RULES_FILE   (run from the build folder)
set -euo pipefail
corvaned=$(realpath "$1") corvanectl=$(realpath "$2") board=$(realpath "$3") rules=$(realpath "$4")
source "$(dirname "$0")/support/lib.sh"

skip() {
  echo "SKIP: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "the fleet test needs root, to make the hosts' namespaces (run scripts/test as root)"
unshare --mount --pid --fork --mount-proc true 2>/dev/null ||
  skip "this machine lets no namespace be made here (a container without CAP_SYS_ADMIN?)"
for program in /usr/sbin/sshd ssh ssh-keygen prometheus prometheus-node-exporter curl python3 setpriv nsenter; do
  command -v "$program" >/dev/null || fail "$program is not installed (scripts/setup test)"
done

# Beside the build, which every host sees as it is: a host has only /dev/shm, /run and
# /usr/local/bin of its own (and root's home, in its /run), none of which a build lives in.
work=$(mktemp -d "$PWD/fleet-test.XXXXXX")
trap 'end_all; rm -rf "$work"' EXIT
hosts=(h1 h2 h3)
declare -A address=([h1]=127.0.0.2 [h2]=127.0.0.3 [h3]=127.0.0.4) ssh_port exporter_port ns_pid

# A TCP port on ADDRESS that nothing listens on right now.
free_port_on() {
  python3 -c 'import socket, sys
s = socket.socket()
s.bind((sys.argv[1], 0))
print(s.getsockname()[1])' "$1"
}

# The keys: one user key, a host key for each host; known_hosts names the hosts by alias.
mkdir -p "$work/bin" "$work/keys"
ssh-keygen -q -t ed25519 -N '' -C fleet-test -f "$work/keys/user"
cp "$work/keys/user.pub" "$work/authorized_keys"
: >"$work/known_hosts"
# ssh takes the first value of each option it meets: each host's own lines, then the rest.
: >"$work/ssh_config"
for host in "${hosts[@]}"; do
  ssh-keygen -q -t ed25519 -N '' -f "$work/keys/$host"
  echo "$host $(cut -d' ' -f1,2 "$work/keys/$host.pub")" >>"$work/known_hosts"
  ssh_port[$host]=$(free_port_on "${address[$host]}")
  exporter_port[$host]=$(free_port_on "${address[$host]}")
  cat >>"$work/ssh_config" <<CONFIG
Host $host
  HostName ${address[$host]}
  Port ${ssh_port[$host]}
  HostKeyAlias $host
CONFIG
  cat >"$work/sshd_config.$host" <<CONFIG
ListenAddress ${address[$host]}:${ssh_port[$host]}
HostKey $work/keys/$host
PidFile /run/sshd.pid
AuthorizedKeysFile $work/authorized_keys
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
LogLevel ERROR
CONFIG
done
cat >>"$work/ssh_config" <<CONFIG
Host *
  User root
  IdentityFile $work/keys/user
  IdentitiesOnly yes
  IdentityAgent none
  UserKnownHostsFile $work/known_hosts
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking yes
  LogLevel ERROR
CONFIG
# corvanectl finds ssh on PATH: this one reads the test's configuration, never ~/.ssh.
cat >"$work/bin/ssh" <<SCRIPT
#!/bin/sh
exec $(command -v ssh) -F $work/ssh_config "\$@"
SCRIPT
chmod +x "$work/bin/ssh"
export PATH="$work/bin:$PATH"
corvanectl() { "$corvanectl" "$@"; }

# One host, run as the first process of its namespaces: its own /dev/shm, /run and
# /usr/local/bin (where sshd's PATH finds this build's corvanectl), an empty home for root,
# then the manager, the metrics commands, node_exporter and sshd. When it ends, the kernel
# ends everything in it.
cat >"$work/host.sh" <<'SCRIPT'
#!/usr/bin/env bash
set -euo pipefail
host=$1 address=$2 exporter_port=$3 work=$4 corvaned=$5 corvanectl=$6 board=$7
hostname "$host"
for folder in /dev/shm /run /usr/local/bin; do mount -t tmpfs -o mode=0755 tmpfs "$folder"; done
chmod 1777 /dev/shm
ln -s "$corvanectl" /usr/local/bin/corvanectl
mkdir -p /run/corvane /run/sshd /run/textfile
# ssh's remote shell starts in root's home and reads its start-up files there: this machine's
# (a ~/.bashrc that sets up tools, which take a lock in that home) would be timed with every
# connection, and the three hosts' one after another, as three real hosts never are.
mkdir -m 0700 /run/home
awk -F: -v OFS=: '$1 == "root" { $6 = "/run/home" } 1' /etc/passwd >/run/passwd
mount --bind /run/passwd /etc/passwd
log=$work/$host.log
"$corvaned" --control /run/corvane/control --restart --restart-delay 0.2 --restart-delay-max 1 \
  >"$work/$host.corvaned.log" 2>&1 &
echo $! >/run/corvaned.pid
# The package's two metrics commands, every second instead of five.
"$board" --metrics-file /run/textfile/corvane.prom --every 1 >>"$log" 2>&1 &
"$corvanectl" --control /run/corvane/control metrics --metrics-file /run/textfile/corvane-manager.prom \
  --every 1 >>"$log" 2>&1 &
prometheus-node-exporter --web.listen-address="$address:$exporter_port" --collector.disable-defaults \
  --collector.textfile --collector.textfile.directory=/run/textfile >>"$log" 2>&1 &
/usr/sbin/sshd -D -e -f "$work/sshd_config.$host" >>"$log" 2>&1 &
echo ready >"$work/$host.ready"
wait
SCRIPT
chmod +x "$work/host.sh"
for host in "${hosts[@]}"; do
  # Killed with the test however it ends, even by SIGKILL (a CTest timeout), and so is all in it.
  setpriv --pdeathsig KILL unshare --mount --pid --uts --fork --mount-proc --kill-child=SIGKILL \
    "$work/host.sh" "$host" "${address[$host]}" "${exporter_port[$host]}" "$work" "$corvaned" \
    "$corvanectl" "$board" >>"$work/$host.log" 2>&1 &
  ns_pid[$host]=$!
  started $!
done

# The one Prometheus, with the shipped rules as they are.
prometheus_port=$(free_port_on 127.0.0.1)
mkdir "$work/data"
cat >"$work/prometheus.yml" <<CONFIG
global:
  scrape_interval: 1s
  evaluation_interval: 1s
rule_files:
  - $rules
scrape_configs:
  - job_name: node
    static_configs:
      - targets:
          - "${address[h1]}:${exporter_port[h1]}"
          - "${address[h2]}:${exporter_port[h2]}"
          - "${address[h3]}:${exporter_port[h3]}"
CONFIG
setpriv --pdeathsig KILL prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/data" \
  --web.listen-address="127.0.0.1:$prometheus_port" >"$work/prometheus.log" 2>&1 &
started $!

show_logs() {
  local file
  for file in "$work"/*.log; do echo "== $file"; tail -20 "$file"; done >&2
}
trap 'status=$?; [ $status -eq 0 ] || [ $status -eq 77 ] || show_logs; end_all; rm -rf "$work"' EXIT

for host in "${hosts[@]}"; do
  wait_for 60 "$host to come up" test -e "$work/$host.ready"
  wait_for 60 "$host's sshd to let the test in" ssh "$host" true
done
wait_for 60 "Prometheus to be ready" curl -fsS --max-time 2 -o /dev/null "http://127.0.0.1:$prometheus_port/-/ready"
wait_for 120 "600 channels to run" corvanectl --host h1,h2,h3 wait --timeout 10

# What a status through the fleet says: its exit status, then its output and messages.
fleet() {
  local status=0
  corvanectl "$@" >"$work/out" 2>"$work/err" || status=$?
  echo "$status"
}
# The hosts named in the messages, "corvanectl: HOST: ...".
named() { sed -n 's/^corvanectl: \(h[0-9]\): .*/\1/p' "$work/err" | sort -u | paste -sd ' '; }
rows_of() { grep -cE "^$1 +[0-9]+ " "$work/out" || true; }

status=$(fleet --host h1,h2,h3 status)
[ "$status" -eq 0 ] || fail "status of the fleet exited $status: $(cat "$work/err")"
rows=$(grep -cE '^h[123] +[0-9]+ ' "$work/out" || true)
[ "$rows" -eq 600 ] || fail "status of the fleet listed $rows channels, not 600"
for host in "${hosts[@]}"; do
  [ "$(rows_of "$host")" -eq 200 ] || fail "status listed $(rows_of "$host") channels of $host"
done
echo "fleet: 600 channels, exit 0"

# A channel given up on h3: its workers killed as they come, 5 quick ends within 60 s.
pid_of() {
  corvanectl --host "$1" status "$2" --json | python3 -c 'import json, sys
channel = json.load(sys.stdin)["channels"][0]
print(channel["pid"] if channel["state"] == "running" and channel["pid"] else "")'
}
state_of() {
  corvanectl --host "$1" status "$2" --json | python3 -c 'import json, sys
print(json.load(sys.stdin)["channels"][0]["state"])' || true
}
# Kills channel 7's worker on h3 once it runs, and waits until that worker has ended.
not_pid() { [ "$(pid_of h3 7)" != "$1" ]; }
kill_worker() {
  local pid= deadline=$((SECONDS + 60))
  until pid=$(pid_of h3 7) && [ -n "$pid" ]; do
    [ "$(state_of h3 7)" != "given up" ] || return 0
    [ "$SECONDS" -lt "$deadline" ] || fail "channel 7 on h3 did not run again within 60 s"
    sleep 0.1
  done
  ssh h3 kill -KILL "$pid"
  wait_for 60 "channel 7's worker $pid on h3 to end" not_pid "$pid"
}
given_up() { [ "$(state_of h3 7)" = "given up" ]; }
for _ in 1 2 3 4 5 6; do given_up || kill_worker; done
wait_for 60 "channel 7 on h3 to be given up" given_up
echo "h3: channel 7 given up"

# Ten channels stopped on h2: exit 3, naming h2 and only h2.
corvanectl --host h2 stop 0-9 >/dev/null
h2_stopped() { ! corvanectl --host h2 status 0-9 --json | grep -q '"state":"running"'; }
wait_for 60 "ten channels on h2 to stop" h2_stopped
status=$(fleet --host h1,h2 status)
[ "$status" -eq 3 ] || fail "status of h1 and h2 exited $status, not 3: $(cat "$work/err")"
[ "$(named)" = "h2" ] || fail "the messages name '$(named)', not h2 alone: $(cat "$work/err")"
grep -q "^corvanectl: h2: channels that do not run: 0 (ended), 1 (ended)" "$work/err" ||
  fail "h2's channels that do not run are not named: $(cat "$work/err")"
echo "fleet: ten channels stopped on h2, exit 3 naming h2"

# How long the fleet's status takes against three local ones, one after another, and ssh's own
# connection: figures only, for the report. One host through ssh shows what the fan-out adds
# beside it; the ratio is against what one host costs, the slowest local status and one
# connection.
# took COMMAND...: the seconds COMMAND took, its output and exit status aside.
took() {
  local start=$EPOCHREALTIME
  "$@" >/dev/null 2>&1 || true
  python3 -c "print($EPOCHREALTIME - $start)"
}
# Each host's first process, found once: the local status is timed from nsenter on.
declare -A host_pid
for host in "${hosts[@]}"; do
  host_pid[$host]=$(awk '{print $1; exit}' /proc/"${ns_pid[$host]}"/task/*/children)
done
local_status() { nsenter -t "${host_pid[$1]}" -m -p "$corvanectl" status; }
three_connections() { ssh h1 true & ssh h2 true & ssh h3 true & wait; }
# Five rounds; the medians.
rounds=()
for _ in 1 2 3 4 5; do
  rounds+=("$(took local_status h1) $(took local_status h2) $(took local_status h3) $(took ssh h1 true) $(took three_connections) $(took corvanectl --host h1 status) $(took corvanectl --host h1,h2,h3 status)")
done
printf '%s\n' "${rounds[@]}" | python3 -c 'import statistics, sys
rows = [list(map(float, line.split())) for line in sys.stdin]
h1, h2, h3, one, three, host, fleet = (statistics.median(column) for column in zip(*rows))
slowest = max(h1, h2, h3)
print(f"speed (medians of 5): corvanectl --host h1,h2,h3 status {fleet:.3f} s (--host h1 alone "
      f"{host:.3f} s); local statuses {h1:.3f} + {h2:.3f} + {h3:.3f} = {h1 + h2 + h3:.3f} s one "
      f"after another; ssh connection {one:.3f} s alone, {three:.3f} s for three side by side; "
      f"{fleet / (slowest + one):.2f}x of the slowest plus a connection ({slowest + one:.3f} s); "
      f"1.2 x slowest + connection = {1.2 * slowest + one:.3f} s; with three connections "
      f"side by side {1.2 * slowest + three:.3f} s")'

# Prometheus: CorvaneChannelsGivenUp fires for h3's instance, and for no other.
firing() {
  curl -fsS --max-time 5 "http://127.0.0.1:$prometheus_port/api/v1/alerts" 2>/dev/null |
    python3 -c 'import json, sys
alerts = json.load(sys.stdin)["data"]["alerts"]
print(" ".join(sorted({a["labels"]["instance"] for a in alerts
                       if a["labels"]["alertname"] == "CorvaneChannelsGivenUp" and a["state"] == "firing"})))' 2>/dev/null || true
}
h3_instance="${address[h3]}:${exporter_port[h3]}"
some_firing() { [ -n "$(firing)" ]; }
# The rule's "for: 1m", and the scrapes and evaluations around it.
wait_for 240 "CorvaneChannelsGivenUp to fire for h3" some_firing
[ "$(firing)" = "$h3_instance" ] || fail "CorvaneChannelsGivenUp fires for '$(firing)', not for h3 ($h3_instance) alone"
echo "Prometheus: CorvaneChannelsGivenUp fires for h3 ($h3_instance) alone"

# h1's manager stopped: exit 1 for h1, while h2 and h3 answer.
ssh h1 'kill -TERM "$(cat /run/corvaned.pid)"'
h1_manager_gone() { ! ssh h1 'kill -0 "$(cat /run/corvaned.pid)"' 2>/dev/null; }
wait_for 60 "h1's manager to end" h1_manager_gone
status=$(fleet --host h1,h2,h3 status)
[ "$status" -eq 1 ] || fail "status of the fleet exited $status with h1's manager stopped, not 1"
grep -q "^corvanectl: h1: no manager answers at " "$work/err" ||
  fail "h1 is not named as having no manager: $(cat "$work/err")"
[ "$(rows_of h2)" -eq 200 ] && [ "$(rows_of h3)" -eq 200 ] ||
  fail "h2 and h3 did not answer beside h1: $(rows_of h2) and $(rows_of h3) rows"
echo "fleet: h1's manager stopped, exit 1 naming h1, h2 and h3 answering"
echo PASS
