#!/usr/bin/env bash
# Resident memory of orn-vantle in standalone mode, idle: a corvel broker and the service started
# the way the demo starts it (its start frame on its standard input, workers: 2), measured 2 s
# after it answers "test". Prints VmRSS, RssAnon, RssFile and the threads from /proc/PID/status,
# then the resident kB per mapped file (anonymous mappings summed by kind) from /proc/PID/smaps.
# Every wait is bounded; everything started is stopped and the temporary directory removed.
# Usage: scripts/idle-rss.sh [BUILD_DIR]   (default: build, as scripts/demo.sh builds it)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(cd "${1:-build}/bin" && pwd)
for exe in corvel-broker orn-bus orn-vantle; do
  [ -x "$bin/$exe" ] || { echo "no $bin/$exe: build it first" >&2; exit 1; }
done

work=$(mktemp -d /tmp/orn-idle-rss-XXXXXX)
broker=
vantle=
cleanup() {
  set +e
  exec 3>&- # the service's standard input: its end stops the service
  for pid in $vantle $broker; do
    kill "$pid" 2>/dev/null
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -9 "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT

# wait_until SECONDS PID WHAT COMMAND...: runs COMMAND every 0.1 s until it succeeds, while the
# process PID runs.
wait_until() {
  local end=$((SECONDS + $1)) pid=$2 what=$3
  shift 3
  until "$@" >/dev/null 2>&1; do
    if [ "$SECONDS" -ge "$end" ] || ! kill -0 "$pid" 2>/dev/null; then
      echo "$what within the time limit failed; logs:" >&2
      tail -20 "$work"/*.log >&2
      return 1
    fi
    sleep 0.1
  done
}

"$bin/corvel-broker" --unix "$work/bus" >"$work/bus.out" 2>"$work/bus.log" &
broker=$!
wait_until 10 "$broker" "the broker's start" grep -q ready "$work/bus.out"

svc=orn.vantle.idle
mkfifo "$work/stdin"
ORN_SVC_DEBUG=1 "$bin/orn-vantle" <"$work/stdin" >"$work/vantle.log" 2>&1 &
vantle=$!
exec 3>"$work/stdin"
"$bin/orn-bus" start-frame "$(cat <<EOF
{"version": 4, "system_name": "idle", "id": "$svc", "command": "$bin/orn-vantle",
 "data_path": "$work/data", "timeout": {"default": 3, "startup": 10, "shutdown": 5},
 "core": {"build": 1, "version": "4.0.1", "oapi_verion": 1, "path": "$work", "log_level": 20,
          "active": true},
 "bus": {"path": "$work/bus"}, "config": {"standalone": {}}, "workers": 2, "fail_mode": false}
EOF
)" >&3 || {
  echo "the start frame was not taken; the service's log:" >&2
  cat "$work/vantle.log" >&2
  exit 1
}
wait_until 30 "$vantle" "the service's answer to test" \
  "$bin/orn-bus" -s "$work/bus" -n idle.cli --timeout 2 call "$svc" test
sleep 2

status=/proc/$vantle/status
echo "== orn-vantle standalone, idle ($(basename "$(dirname "$bin")")/bin)"
grep -E '^(VmRSS|RssAnon|RssFile|RssShmem|Threads):' "$status" | tr -s ' \t' ' '
echo "== resident kB per mapping (smaps)"
awk '
  /^[0-9a-f]+-[0-9a-f]+ / { name = (NF >= 6) ? $6 : "[anon]"; next }
  /^Rss:/ { rss[name] += $2 }
  END { for (n in rss) if (rss[n] > 0) printf "%8d %s\n", rss[n], n }
' "/proc/$vantle/smaps" | sort -rn
