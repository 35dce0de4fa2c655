#!/usr/bin/env bash
# End to end: 200 real workers, corvane-board --metrics-file, a real node_exporter reading it
# with its textfile collector, and a real Prometheus scraping that every second. Prometheus
# must answer that 200 channels post, and 0 after "Kill Process".
# Usage: metrics_e2e.sh CORVANE_BOARD TEST_CHILD RULES_FILE   (run from the build folder)
set -euo pipefail
board=$1 child=$2 rules=$3
source "$(dirname "$0")/support/lib.sh"

prometheus=$(command -v prometheus) || fail "prometheus is not installed (scripts/setup test)"
exporter=$(command -v prometheus-node-exporter) || fail "prometheus-node-exporter is not installed"
work=$(mktemp -d)
own_board e2e
trap 'end_all; rm -rf "$work"; rm -f "/dev/shm/$CORVANE_BOARD"' EXIT
mkdir "$work/textfile" "$work/data"

exporter_port=$(free_port)
"$exporter" --web.listen-address="127.0.0.1:$exporter_port" --collector.disable-defaults \
  --collector.textfile --collector.textfile.directory="$work/textfile" \
  >"$work/exporter.log" 2>&1 &
started $!

prometheus_port=$(free_port)
cat >"$work/prometheus.yml" <<CONFIG
global:
  scrape_interval: 1s
  evaluation_interval: 1s
rule_files:
  - $rules
scrape_configs:
  - job_name: node
    static_configs:
      - targets: ["127.0.0.1:$exporter_port"]
CONFIG
"$prometheus" --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/data" \
  --web.listen-address="127.0.0.1:$prometheus_port" >"$work/prometheus.log" 2>&1 &
started $!

# The value of an instant query, or nothing while there is none.
query() {
  curl -fsS --max-time 5 "http://127.0.0.1:$prometheus_port/api/v1/query" \
    --data-urlencode "query=$1" 2>/dev/null |
    python3 -c 'import json, sys
result = json.load(sys.stdin)["data"]["result"]
print(result[0]["value"][1] if result else "")' 2>/dev/null || true
}
answers() { [ "$(query "$1")" = "$2" ]; }

wait_for 60 "node_exporter to answer" curl -fsS --max-time 2 -o /dev/null "http://127.0.0.1:$exporter_port/metrics"
wait_for 60 "Prometheus to be ready" curl -fsS --max-time 2 -o /dev/null "http://127.0.0.1:$prometheus_port/-/ready"
wait_for 30 "Prometheus to load the Corvane rules" \
  bash -c "curl -fsS 'http://127.0.0.1:$prometheus_port/api/v1/rules' | grep -q CorvaneChannelsNotPosting"

"$child" pool-host >"$work/host.out" 2>&1 &
host_pid=$!
started $host_pid
wait_for 60 "200 workers to start" grep -qx started "$work/host.out"

"$board" --metrics-file "$work/textfile/corvane.prom" --every 1 >"$work/board.log" 2>&1 &
board_pid=$!
started $board_pid

wait_for 90 "Prometheus to answer that 200 channels post" answers 'sum(corvane_channels_posting)' 200
answers 'corvane_board_present' 1 || fail "corvane_board_present is not 1"
answers 'sum(corvane_channels_stuck)' 0 || fail "channels are stuck while all post"
echo "Prometheus: 200 channels posting"

kill -USR1 "$host_pid"  # the operator's "Kill Process"
wait_for 60 "the workers to be killed" grep -qx killed "$work/host.out"
wait_for 60 "Prometheus to answer that 0 channels post" answers 'sum(corvane_channels_posting)' 0
# Emptied by Kill Process, so none is stuck either; the manager still holds the board.
answers 'sum(corvane_channels_stuck)' 0 || fail "channels count as stuck after Kill Process"
answers 'corvane_board_present' 1 || fail "the board is gone while the manager holds it"
echo "Prometheus: 0 channels posting after Kill Process"

# Ended, the writer takes its figures away instead of leaving stale ones.
kill -TERM "$board_pid"
status=0
wait "$board_pid" || status=$?
reaped "$board_pid"
[ "$status" -eq 0 ] || fail "corvane-board --metrics-file ended with $status: $(cat "$work/board.log")"
[ ! -e "$work/textfile/corvane.prom" ] || fail "the metrics file stayed after corvane-board ended"
[ -z "$(ls -A "$work/textfile")" ] || fail "left in the textfile folder: $(ls -A "$work/textfile")"
echo PASS
