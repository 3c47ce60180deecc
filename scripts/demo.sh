#!/usr/bin/env bash
# Installs the dependencies, builds the services (Release, executables in build/bin) and runs the
# demo: a corvel broker on a temporary socket, a directory of sample mailbox blocks, orn-vantle
# started in standalone mode the way a node starts it (the start frame on its standard input, kept
# open for its life), then the block replay through its process_dir method, with the replicated
# states shown as they arrive on ST/RAR/#, and the stop. Then orn-vantle in collector mode beside
# stand-ins of the node's core and history database: the snapshot it takes at start handed out
# and deleted through its mailbox methods, a fill from history, and the stop. Every wait is
# bounded; every process the demo starts is ended on the way out, whatever happens.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" = 0 ]; then bash scripts/install-deps.sh; fi

echo "== build (Release, build/bin)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target corvel-broker-bin orn-bus orn-sample-blocks orn-vantle \
  orn-fake-service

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

# start_vantle ID CONFIG_JSON: orn-vantle started the way a node starts it, its start frame on its
# standard input (a FIFO held open on descriptor 3 for its life); returns once it reports ready.
start_vantle() {
  local initial
  initial=$(
    cat <<EOF
{"version": 4, "system_name": "demo", "id": "$1", "command": "$bin/orn-vantle",
 "data_path": "$work/data", "timeout": {"default": 5, "startup": 10, "shutdown": 5},
 "core": {"build": 1, "version": "4.0.1", "oapi_verion": 1, "path": "$work", "log_level": 20,
          "active": true},
 "bus": {"path": "$sock"}, "config": $2, "workers": 2, "fail_mode": false}
EOF
  )
  echo "$initial"
  subscribe status SVC/ST 1 20
  mkfifo "$work/$1.stdin"
  ORN_SVC_DEBUG=1 "$bin/orn-vantle" <"$work/$1.stdin" >"$work/$1.log" 2>&1 &
  vantle=$!
  pids+=("$vantle")
  exec 3>"$work/$1.stdin"
  "$bin/orn-bus" start-frame "$initial" >&3
  echo "-- waiting for its status on SVC/ST:"
  wait_exit "$sub" 25
}

# stop_vantle ID: its stop method; then its exit code (which must be 0) and its log.
stop_vantle() {
  subscribe status SVC/ST 1 20
  call "$1" stop
  wait_exit "$sub" 25
  local code=0
  wait_exit "$vantle" 15 || code=$?
  exec 3>&-
  echo "-- orn-vantle ended with exit code $code; its log:"
  sed 's/^/   /' "$work/$1.log"
  [ "$code" = 0 ]
}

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
start_vantle "$svc" '{"standalone": {}}'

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
stop_vantle "$svc"

echo
echo "== the node's core and its history database: orn-fake-service, from JSON files"
cat >"$work/core.json" <<'JSON'
{"items": [
  {"oid": "sensor:boiler/temp", "status": 1, "value": 21.5, "ieid": [1, 7], "t": 1700000000.5,
   "connected": true},
  {"oid": "unit:pump", "status": 1, "value": "on", "act": 3, "ieid": [1, 8], "t": 1700000001.0,
   "connected": true}]}
JSON
cat >"$work/history.json" <<'JSON'
{"states": [
  {"oid": "sensor:boiler/temp", "status": 1, "value": 20.0, "t": 1699990000.0},
  {"oid": "sensor:boiler/temp", "status": 1, "value": 20.5, "t": 1699990060.0},
  {"oid": "unit:pump", "status": 0, "value": "off", "t": 1699990030.0}]}
JSON
for role in core history; do
  "$bin/orn-fake-service" "$role" --socket "$sock" --data "$work/$role.json" \
    >"$work/$role.out" 2>"$work/$role.log" &
  pids+=($!)
  wait_for_line "$work/$role.out" ready 10
  echo "-- $role, serving $work/$role.json:"
  sed 's/^/   /' "$work/$role.json"
done

collector=orn.vantle.collector
echo
echo "== orn-vantle in collector mode ($collector): mailbox plant, every item, a snapshot each hour"
start_vantle "$collector" "{\"collector\": {\"path\": \"$work/mailboxes\",
  \"mailboxes\": {\"plant\": {\"oids\": [\"#\"], \"interval\": 3600}}}}"

mailbox() { call "$collector" "mailbox.$1" "$2"; }
# next_block: mailbox.get_block until a block holds records (the writer writes them out within
# about a second); its block id is left in $block_id.
next_block() {
  local end=$((SECONDS + 10)) reply=""
  until [ -n "$reply" ]; do
    reply=$(mailbox get_block '{"i": "plant"}')
    if [ -z "$reply" ]; then
      if [ "$SECONDS" -ge "$end" ]; then
        echo "no block within 10 s" >&2
        return 1
      fi
      sleep 0.2
    fi
  done
  echo "$reply"
  block_id=$(sed -n 's/.*"block_id":"\([^"]*\)".*/\1/p' <<<"$reply")
  echo "-- $(stat -c %s "$work/mailboxes/plant/$block_id") bytes of records in $block_id"
}

echo
echo "== mailbox.list"
call "$collector" mailbox.list
echo
echo "== mailbox.get_block: the snapshot taken at start, in the open block, closed to hand it out"
next_block
echo
echo "== mailbox.delete_block $block_id, then mailbox.get_block: nothing left to hand out"
mailbox delete_block "{\"i\": \"plant\", \"block_id\": \"$block_id\"}"
[ -z "$(mailbox get_block '{"i": "plant"}')" ] && echo "(an empty reply)"
echo
echo "== mailbox.fill from the history database, 1699990000 to 1699990100; mailbox.get_block"
mailbox fill '{"i": "plant", "t_start": 1699990000, "t_end": 1699990100}'
next_block
mailbox delete_block "{\"i\": \"plant\", \"block_id\": \"$block_id\"}"

echo
echo "== stop"
stop_vantle "$collector"
ok=1
echo
echo "== demo done"
