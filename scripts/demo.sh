#!/usr/bin/env bash
# Installs the dependencies, builds the services (Release, executables in build/bin) and tells
# two stories on one machine. First replication's: two nodes, plantA and plantB, each with its own bus, its
# core and its key service (stand-ins, orn-fake-service), linked by mosquitto. On plantA,
# orn-vantle as collector keeps a mailbox for plantB and orn-vantle as replicator serves it; on
# plantB, orn-vantle as replicator pulls it every second. States published on plantA arrive on
# plantB; the link is cut, the states published meanwhile wait in plantA's mailbox, the link comes
# back and they arrive. The demo plays the node: a service that ended is started again a second
# later, and the demo says so. Then orn-vantle in standalone mode replays block files from a
# directory. Then the ADS controller's: on plantA, a simulated ADS bridge stands in for a PLC
# running a small boiler program; orn-kessop pulls its symbols into item states (RAW/#), runs a
# unit action that writes the burner setpoint (its events on ACT/#, the value read back from the
# PLC), and reads and writes a symbol by name. Every wait is bounded; every process the demo
# starts is ended on the way out.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" = 0 ]; then bash scripts/install-deps.sh; fi

echo "== build (Release, build/bin)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target corvel-broker-bin orn-bus orn-sample-blocks orn-vantle \
  orn-fake-service orn-kessop orn-ads-bridge-bin

bin=$(pwd)/build/bin
mosquitto=$(command -v mosquitto || echo /usr/sbin/mosquitto)
work=$(mktemp -d /tmp/orn-demo-XXXXXX)
pids=()       # processes of this shell, ended on the way out
nodes=()      # the node players (subshells), stopped first
ok=0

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
  wait "$1" 2>/dev/null || code=$?
  # Reaped: its pid is no longer ours to signal.
  for pid in "${pids[@]+"${pids[@]}"}"; do [ "$pid" = "$1" ] || left+=("$pid"); done
  pids=("${left[@]+"${left[@]}"}")
  return "$code"
}

# stop_pid PID: SIGTERM, SIGKILL after 10 s.
stop_pid() {
  kill "$1" 2>/dev/null || true
  wait_exit "$1" 10 || { kill -9 "$1" 2>/dev/null || true; wait_exit "$1" 5 || true; }
}

cleanup() {
  set +e
  exec 3>&- # the standalone service's standard input: its end stops the service
  for pid in "${nodes[@]+"${nodes[@]}"}"; do kill "$pid" 2>/dev/null; done
  for pid in "${nodes[@]+"${nodes[@]}"}"; do wait_exit "$pid" 20; done
  # A service whose player could not stop it (its pid file is written by the player).
  for f in "$work"/*.pid; do
    [ -f "$f" ] || continue
    pid=$(cat "$f")
    if kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null; sleep 2; kill -9 "$pid" 2>/dev/null
    fi
  done
  for pid in "${pids[@]+"${pids[@]}"}"; do stop_pid "$pid"; done
  if [ "$ok" != 1 ]; then
    echo "== the demo failed; the logs:"
    for f in "$work"/*.log; do [ -s "$f" ] && { echo "-- $f"; tail -20 "$f"; }; done
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# initial NODE ID CONFIG_JSON [EXE]: the start frame's payload the node gives service ID.
initial() {
  cat <<EOF
{"version": 4, "system_name": "$1", "id": "$2", "command": "$bin/${4:-orn-vantle}",
 "data_path": "$work/$1.data", "timeout": {"default": 3, "startup": 10, "shutdown": 5},
 "core": {"build": 1, "version": "4.0.1", "oapi_verion": 1, "path": "$work", "log_level": 20,
          "active": true},
 "bus": {"path": "$work/$1.bus"}, "config": $3, "workers": 2, "fail_mode": false}
EOF
}

# call NODE TARGET METHOD [PARAMS_JSON]: a bus call on the node's bus.
call() {
  local node=$1
  shift
  "$bin/orn-bus" -s "$work/$node.bus" -n "demo.cli" --timeout 10 call "$@"
}

# run_service NODE ID CONFIG_JSON [EXE]: a service (orn-vantle unless EXE names another) run the
# way the node runs it, in the background: its start frame on its standard input (a FIFO kept
# open for its life), and started again a second after it ended; stopping the player closes the
# input, which stops the service. Returns once the service answers "test".
run_service() {
  local node=$1 id=$2 exe=${4:-orn-vantle} frame
  frame=$(initial "$1" "$2" "$3" "$exe")
  (
    stopping=0
    trap 'stopping=1' TERM
    while :; do
      fifo=$work/$node.$id.stdin
      rm -f "$fifo" && mkfifo "$fifo"
      ORN_SVC_DEBUG=1 "$bin/$exe" <"$fifo" >>"$work/$node.$id.log" 2>&1 &
      svc=$!
      echo "$svc" >"$work/$node.$id.pid"
      exec 4>"$fifo"
      "$bin/orn-bus" start-frame "$frame" >&4
      code=0
      wait "$svc" || code=$?
      if [ "$stopping" = 1 ]; then
        exec 4>&-
        code=0
        wait "$svc" || code=$?
        echo "-- $node: $id stopped, exit code $code"
        exit 0
      fi
      exec 4>&-
      echo "-- $node: $id ended, exit code $code: the node starts it again in 1 s" |
        tee -a "$work/ends"
      sleep 1
      [ "$stopping" = 0 ] || exit 0
    done
  ) &
  nodes+=($!)
  local end=$((SECONDS + 30))
  until call "$node" "$id" test >/dev/null 2>&1; do
    if [ "$SECONDS" -ge "$end" ]; then
      echo "$node: $id does not answer within 30 s" >&2
      return 1
    fi
    sleep 0.1
  done
}

# fake NODE ROLE [DATA_FILE]: the node's core or key service (orn-fake-service).
fake() {
  "$bin/orn-fake-service" "$2" --socket "$work/$1.bus" ${3:+--data "$3"} \
    >"$work/$1.$2.out" 2>"$work/$1.$2.log" &
  pids+=($!)
  wait_for_line "$work/$1.$2.out" ready 10
}

# watch NODE TOPIC COUNT SECONDS: a subscriber in the background, printing what it takes as
# "topic sender payload"; returns once the broker has confirmed the subscription. Its pid is in
# $sub; it ends with exit code 0 once COUNT publications came.
watch() {
  "$bin/orn-bus" -s "$work/$1.bus" -n "demo.watch" subscribe "$2" --count "$3" --duration "$4" \
    2>"$work/watch.log" &
  sub=$!
  pids+=("$sub")
  wait_for_line "$work/watch.log" "subscribed to" 10
}

# publish_states FROM TO: states of sensor:boiler/temp on plantA's bus, as its core publishes them.
publish_states() {
  local k
  for k in $(seq "$1" "$2"); do
    "$bin/orn-bus" -s "$work/plantA.bus" -n demo.core publish ST/LOC/sensor/boiler/temp \
      "{\"status\": 1, \"value\": $((200 + k)), \"ieid\": [1, $k], \"t\": $(date +%s.%N)}"
    echo "   plantA: sensor:boiler/temp = $((200 + k))"
  done
}

# The pub/sub server between the nodes, on a free loopback port; started again on the same port.
mqtt_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/mosquitto.conf" <<EOF
persistence false
log_dest stderr
$([ "$(id -u)" = 0 ] && echo "user root")
listener $mqtt_port 127.0.0.1
allow_anonymous true
EOF
start_mosquitto() {
  "$mosquitto" -c "$work/mosquitto.conf" 2>>"$work/mosquitto.log" &
  mqtt=$!
  pids+=("$mqtt")
  local end=$((SECONDS + 10))
  until (exec 5<>"/dev/tcp/127.0.0.1/$mqtt_port") 2>/dev/null; do
    if [ "$SECONDS" -ge "$end" ] || ! kill -0 "$mqtt" 2>/dev/null; then
      echo "mosquitto does not listen on port $mqtt_port" >&2
      return 1
    fi
    sleep 0.05
  done
}

pubsub="{\"proto\": \"mqtt\", \"host\": \"127.0.0.1:$mqtt_port\", \"ping_interval\": 1}"
cat >"$work/keys.json" <<'JSON'
{"keys": [{"id": "k1", "key": "demo-key-of-k1", "acl": {"id": "plants", "write": ["sensor:#"]}}]}
JSON

echo
echo "== mosquitto between the nodes, on 127.0.0.1:$mqtt_port"
start_mosquitto

for node in plantA plantB; do
  echo
  echo "== $node: its bus ($work/$node.bus), its core and its key service (key k1)"
  "$bin/corvel-broker" --unix "$work/$node.bus" >"$work/$node.bus.out" 2>"$work/$node.bus.log" &
  pids+=($!)
  wait_for_line "$work/$node.bus.out" ready 10
  fake "$node" core
  fake "$node" keys "$work/keys.json"
done

echo
echo "== plantA: orn-vantle as collector, mailbox plantB keeps every sensor's states for plantB"
run_service plantA orn.vantle.collector "{\"collector\": {\"path\": \"$work/mailboxes\",
  \"mailboxes\": {\"plantB\": {\"oids\": [\"sensor:#\"]}}}}"
echo "== plantA: orn-vantle as replicator, serving mailbox plantB to whoever holds key k1"
run_service plantA orn.vantle.repl "{\"replicator\": {\"pubsub\": $pubsub, \"key_svc\": \"orn.keys\",
  \"server\": {\"collector_svc\": \"orn.vantle.collector\",
               \"mailboxes\": {\"plantB\": {\"key_id\": \"k1\"}}}}}"
echo "== plantB: orn-vantle as replicator, pulling plantA's mailbox every second under key k1"
run_service plantB orn.vantle.repl "{\"replicator\": {\"pubsub\": $pubsub, \"key_svc\": \"orn.keys\",
  \"client\": {\"mailboxes\": {\"plantA\": {\"key_id\": \"k1\", \"schedule\": \"* * * * * *\",
    \"interval\": 0.5, \"duration\": 1, \"trusted\": false}}}}}"

echo
echo "== 3 states published on plantA; on plantB they arrive as replicated states (ST/RAR/#):"
watch plantB 'ST/RAR/#' 3 30
publish_states 1 3
wait_exit "$sub" 35

echo
echo "== the link is cut: mosquitto stops; both replicators lose it and end"
: >"$work/ends"
stop_pid "$mqtt"
wait_for_line "$work/ends" "plantA: orn.vantle.repl ended" 20
wait_for_line "$work/ends" "plantB: orn.vantle.repl ended" 20
echo
echo "== 3 more states published on plantA; they wait in plantA's mailbox for plantB:"
watch plantB 'ST/RAR/#' 3 60
publish_states 4 6
end=$((SECONDS + 10))
until find "$work/mailboxes/plantB" -name 'mbb_*' -size +0 | grep -q .; do
  [ "$SECONDS" -lt "$end" ] || { echo "no block written within 10 s" >&2; exit 1; }
  sleep 0.1
done
ls -l "$work/mailboxes/plantB" | sed 's/^/   /'

echo
echo "== the link is back: mosquitto starts again on port $mqtt_port; the states arrive on plantB:"
start_mosquitto
wait_exit "$sub" 65
end=$((SECONDS + 10))
while find "$work/mailboxes/plantB" -name 'mbb_*' -size +0 | grep -q .; do
  [ "$SECONDS" -lt "$end" ] || { echo "the blocks stay in plantA's mailbox" >&2; exit 1; }
  sleep 0.1
done
echo "-- plantA's mailbox: the blocks plantB has published are deleted (the open block is empty)"
ls -l "$work/mailboxes/plantB" | sed 's/^/   /'

echo
echo "== plantB: orn-vantle status"
call plantB orn.vantle.repl status

echo
echo "== standalone: 2 sample blocks of 3 states replayed on plantB's bus as states of node plant2"
"$bin/orn-sample-blocks" "$work/blocks" 2 3
svc=orn.vantle.replay
mkfifo "$work/$svc.stdin"
ORN_SVC_DEBUG=1 "$bin/orn-vantle" <"$work/$svc.stdin" >"$work/$svc.log" 2>&1 &
vantle=$!
pids+=("$vantle")
exec 3>"$work/$svc.stdin"
"$bin/orn-bus" start-frame "$(initial plantB "$svc" '{"standalone": {}}')" >&3
end=$((SECONDS + 30))
until call plantB "$svc" test >/dev/null 2>&1; do
  [ "$SECONDS" -lt "$end" ] || { echo "$svc does not answer within 30 s" >&2; exit 1; }
  sleep 0.1
done
watch plantB 'ST/RAR/#' 6 20
call plantB "$svc" process_dir "{\"path\": \"$work/blocks\", \"node\": \"plant2\"}"
wait_exit "$sub" 25
call plantB "$svc" stop
code=0
wait_exit "$vantle" 15 || code=$?
exec 3>&-
echo "-- $svc stopped, exit code $code"

echo
echo "== plantA: a simulated ADS bridge (orn.adsbr) in front of a PLC running a boiler program:"
echo "   MAIN.temp (LREAL 65.0), MAIN.pump_speed (INT 1500), MAIN.setpoint (REAL 60.0)"
cat >"$work/plc.json" <<'JSON'
{"netid": "5.1.204.160.1.1", "port": 851, "state": 5,
 "symbols": [
   {"name": "MAIN.temp", "type": 5, "size": 8, "type_name": "LREAL", "value": [0, 0, 0, 0, 0, 64, 80, 64]},
   {"name": "MAIN.pump_speed", "type": 2, "size": 2, "type_name": "INT", "value": [220, 5]},
   {"name": "MAIN.setpoint", "type": 4, "size": 4, "type_name": "REAL", "value": [0, 0, 112, 66]}]}
JSON
"$bin/orn-ads-bridge" --socket "$work/plantA.bus" --data "$work/plc.json" \
  >"$work/plantA.adsbr.out" 2>"$work/plantA.adsbr.log" &
pids+=($!)
wait_for_line "$work/plantA.adsbr.out" ready 10

echo "== plantA: orn-kessop pulls the three symbols every second; unit:boiler/setpoint writes"
echo "   MAIN.setpoint, verified by reading it back"
run_service plantA orn.kessop '{"ads": {"bridge_svc": "orn.adsbr", "ams_netid": "5.1.204.160.1.1"},
  "pull": [{"symbol": "MAIN.temp", "map": [{"oid": "sensor:boiler/temp"}]},
           {"symbol": "MAIN.pump_speed", "map": [{"oid": "sensor:boiler/pump_speed"}]},
           {"symbol": "MAIN.setpoint", "map": [{"oid": "unit:boiler/setpoint"}]}],
  "pull_interval": 1, "actions_verify": true,
  "action_map": {"unit:boiler/setpoint": {"symbol": "MAIN.setpoint"}}}' orn-kessop

echo
echo "== one pull pass, as raw item states on plantA's bus (RAW/#):"
watch plantA 'RAW/#' 3 10
wait_exit "$sub" 15

# action_params UNIT VALUE: the params of `action` as hex MessagePack (its UUID is a bin, which
# JSON cannot say): a new UUID, the unit, 5 s to run, and the value.
action_params() {
  python3 - "$1" "$2" <<'PY'
import struct, sys, uuid
def s(t):
    return bytes([0xa0 | len(t)]) + t
out = b"\x85" + s(b"uuid") + b"\xc4\x10" + uuid.uuid4().bytes + s(b"i") + s(sys.argv[1].encode())
out += s(b"timeout") + b"\xce" + struct.pack(">I", 5_000_000) + s(b"priority") + b"\x64"
out += s(b"params") + b"\x81" + s(b"value") + b"\xcb" + struct.pack(">d", float(sys.argv[2]))
print("0x" + out.hex())
PY
}

echo
echo "== action: unit:boiler/setpoint to 72.5; its events on ACT/# (2 accepted, 8 running,"
echo "   15 completed):"
watch plantA 'ACT/#' 3 10
call plantA orn.kessop action "$(action_params unit:boiler/setpoint 72.5)"
wait_exit "$sub" 15
echo "-- the PLC's MAIN.setpoint now (var.get through the bridge):"
call plantA orn.kessop var.get '{"i": "MAIN.setpoint"}'
echo "-- and the next pull pass publishes it:"
watch plantA 'RAW/unit/boiler/setpoint' 1 5
wait_exit "$sub" 10

echo
echo "== var.set MAIN.pump_speed to 1800, verified, then var.get:"
call plantA orn.kessop var.set '{"i": "MAIN.pump_speed", "value": 1800, "verify": true}'
call plantA orn.kessop var.get '{"i": "MAIN.pump_speed"}'
echo "-- var.set_bulk of two symbols, one of which the PLC does not have:"
call plantA orn.kessop var.set_bulk '{"i": ["MAIN.pump_speed", "MAIN.nothing"], "values": [1200, 1]}'

echo
echo "== the nodes stop their services"
for pid in "${nodes[@]}"; do kill "$pid"; done
for pid in "${nodes[@]}"; do wait_exit "$pid" 20; done
nodes=()
ok=1
echo
echo "== demo done"
