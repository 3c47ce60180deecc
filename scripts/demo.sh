#!/usr/bin/env bash
# Installs the dependencies, builds the services (Release, executables in build/bin) and runs the
# demo: a corvel broker on a temporary socket, a directory of sample mailbox blocks, orn-vantle
# started in standalone mode the way a node starts it (the start frame on its standard input, kept
# open for its life), then the block replay through its process_dir method, with the replicated
# states shown as they arrive on ST/RAR/#, and the stop. Every wait is bounded; every process the
# demo starts is ended on the way out, whatever happens.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" = 0 ]; then bash scripts/install-deps.sh; fi

echo "== build (Release, build/bin)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target corvel-broker-bin orn-bus orn-sample-blocks orn-vantle

bin=$(pwd)/build/bin
work=$(mktemp -d /tmp/orn-demo-XXXXXX)
sock=$work/bus.sock
svc=orn.vantle.demo
pids=()
ok=0

cleanup() {
  exec 3>&- # the service's standard input: its end stops the service
  for pid in "${pids[@]+"${pids[@]}"}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]+"${pids[@]}"}"; do wait "$pid" 2>/dev/null || true; done
  if [ "$ok" != 1 ]; then
    echo "== the demo failed; the logs:"
    for f in "$work"/*.log; do [ -s "$f" ] && { echo "-- $f"; tail -20 "$f"; }; done
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# wait_for_line FILE TEXT SECONDS: until FILE holds a line containing TEXT.
wait_for_line() {
  local end=$((SECONDS + $3))
  until grep -qF -- "$2" "$1" 2>/dev/null; do
    if [ "$SECONDS" -ge "$end" ]; then
      echo "no \"$2\" in $1 within $3 s" >&2
      return 1
    fi
    sleep 0.05
  done
}

# wait_exit PID SECONDS: until the process has ended; its exit code, or 124 when it still runs.
wait_exit() {
  local end=$((SECONDS + $2))
  while kill -0 "$1" 2>/dev/null; do
    if [ "$SECONDS" -ge "$end" ]; then return 124; fi
    sleep 0.05
  done
  local code=0 pid left=()
  wait "$1" || code=$?
  # Reaped: its pid is no longer ours to signal.
  for pid in "${pids[@]+"${pids[@]}"}"; do [ "$pid" = "$1" ] || left+=("$pid"); done
  pids=("${left[@]+"${left[@]}"}")
  return "$code"
}

# subscribe NAME TOPIC COUNT SECONDS: a subscriber in the background, printing what it takes;
# returns once the broker has confirmed the subscription. Its pid is in $sub.
subscribe() {
  "$bin/orn-bus" -s "$sock" -n "demo.$1" subscribe "$2" --count "$3" --duration "$4" \
    2>"$work/$1.log" &
  sub=$!
  pids+=("$sub")
  wait_for_line "$work/$1.log" "subscribed to" 10
}

call() { "$bin/orn-bus" -s "$sock" -n demo.cli --timeout 10 call "$@"; }

echo
echo "== corvel broker on $sock"
"$bin/corvel-broker" --unix "$sock" >"$work/broker.out" 2>"$work/broker.log" &
pids+=($!)
wait_for_line "$work/broker.out" ready 10

echo
echo "== sample blocks: 2 blocks of 3 states, written through a mailbox as the collector does"
"$bin/orn-sample-blocks" "$work/blocks" 2 3

echo
echo "== orn-vantle in standalone mode ($svc), start frame on its standard input"
initial=$(
  cat <<EOF
{"version": 4, "system_name": "demo", "id": "$svc", "command": "$bin/orn-vantle",
 "data_path": "$work/data", "timeout": {"default": 5, "startup": 10, "shutdown": 5},
 "core": {"build": 1, "version": "4.0.1", "oapi_verion": 1, "path": "$work", "log_level": 20,
          "active": true},
 "bus": {"path": "$sock"}, "config": {"standalone": {}}, "workers": 2, "fail_mode": false}
EOF
)
echo "$initial"
subscribe status SVC/ST 1 20
mkfifo "$work/vantle.stdin"
ORN_SVC_DEBUG=1 "$bin/orn-vantle" <"$work/vantle.stdin" >"$work/vantle.log" 2>&1 &
vantle=$!
pids+=("$vantle")
exec 3>"$work/vantle.stdin" # held open while the service runs
"$bin/orn-bus" start-frame "$initial" >&3
echo "-- waiting for its status on SVC/ST:"
wait_exit "$sub" 25

echo
echo "== info"
call "$svc" info

echo
echo "== process_dir: replay $work/blocks as states of node plant2; states on ST/RAR/#:"
subscribe states 'ST/RAR/#' 6 20
call "$svc" process_dir "{\"path\": \"$work/blocks\", \"node\": \"plant2\"}"
wait_exit "$sub" 25
echo "-- process_dir replied; the block files stay (no \"delete\"):"
ls "$work/blocks"

echo
echo "== stop"
subscribe status SVC/ST 1 20
call "$svc" stop
wait_exit "$sub" 25
code=0
wait_exit "$vantle" 15 || code=$?
echo "-- orn-vantle ended with exit code $code; its log:"
sed 's/^/   /' "$work/vantle.log"
[ "$code" = 0 ]
ok=1
echo
echo "== demo done"
