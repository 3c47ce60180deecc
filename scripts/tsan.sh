#!/usr/bin/env bash
# Builds the test programs of the asynchronous code with ThreadSanitizer (build-tsan/) and runs
# them, with every executable they start built the same way. Not part of scripts/test.sh: a
# separate, slower check for data races. ORN_JOBS bounds the build and the tests run at once.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

# Every test program of asynchronous code: add the one of each new concurrent subsystem here.
tests=(
  orn-common-tests      # write-once cells and value storage across threads
  orn-runtime-tests     # runtime kit: tasks, channels, locks, timers
  grist-tests           # child processes
  orn-common-io-tests   # key/value cache, extended values
  corvel-tests          # bus client
  corvel-burst-tests    # request bursts, memory released on each worker
  corvel-broker-tests   # broker double
  kst-mailbox-tests     # mailbox writer and cleaner, crash and fault runs
  orn-sdk-tests         # service frame
  orn-test-svc-tests    # service frame end to end
  orn-bus-tests         # command-line bus client end to end
  vantle-tests          # orn-vantle
  vantle-client-tests   # replicator sessions, schedulers, self-repair, bus methods; two nodes
  vantle-e2e-tests      # replication between two nodes of processes, through cuts and a kill
  wendle-tests          # RPC over pub/sub
  wendle-mqtt-tests     # MQTT transport: its reader, writer and keep-alive against mosquitto
  skarn-tests           # skarn pub/sub client and server double
  kessop-model-tests    # action tracker shared by the RPC methods and the action workers
  kessop-tests          # orn-kessop: bridge client, pull pass, action queues, RPC methods
  orn-ads-bridge-tests  # the simulated ADS bridge
)
# The replicator's tests without the watchdog's: those fork the multi-threaded test process and
# start threads in the child, which ThreadSanitizer does not support (the child dies at once).
# They run whole in the ASan suite (scripts/test.sh).
replicator=vantle-replicator-tests
replicator_filter='-Watchdog.*'

jobs=${ORN_JOBS:-4}
# Code runs a few times slower under the race checker: every test program's time limit is tripled.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -Wno-tsan" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" \
  -DORN_TEST_TIME_SCALE=3 >/dev/null
# The tests' own dependencies bring the executables they start.
nice cmake --build build-tsan -j "$jobs" --target "${tests[@]}" "$replicator"

# Reports of every process (the tests and the services they start, whose standard error a test
# may not show) go to files, checked at the end. No sleep at exit: a service's delayed exit
# (_exit from a thread after the panic delay) must not be overtaken by its kill a second later.
# Reports the checker cannot get right are suppressed one by one in scripts/tsan.supp.
reports=$root/build-tsan/tsan-reports
rm -rf "$reports"
mkdir -p "$reports"
export TSAN_OPTIONS="halt_on_error=1:atexit_sleep_ms=0:log_path=$reports/report"
TSAN_OPTIONS+=":suppressions=$root/scripts/tsan.supp"
regex="^($(IFS='|'; echo "${tests[*]}"))\$"
status=0
ctest --test-dir build-tsan -R "$regex" -j "$jobs" --output-on-failure || status=1
GTEST_FILTER=$replicator_filter ctest --test-dir build-tsan -R "^$replicator\$" --output-on-failure ||
  status=1
if [ -n "$(ls -A "$reports")" ]; then
  for f in "$reports"/*; do
    echo "== $f"
    cat "$f"
  done
  status=1
fi
[ "$status" = 0 ] || exit 1
echo "== no data race found"
