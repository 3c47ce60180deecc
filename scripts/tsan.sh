#!/usr/bin/env bash
# Builds the test programs of the asynchronous code with ThreadSanitizer (build-tsan/) and runs
# them. Not part of scripts/test.sh: a separate, slower check for data races.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -Wno-tsan" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" \
  >/dev/null
targets=(orn-runtime-tests grist-tests orn-common-io-tests corvel-tests corvel-broker-tests
  wendle-mqtt-tests)
nice cmake --build build-tsan -j "${ORN_JOBS:-4}" --target "${targets[@]}" corvel-broker-bin
export TSAN_OPTIONS="halt_on_error=1"
for t in "${targets[@]}"; do
  echo "-- $t"
  "build-tsan/tests/$t" --gtest_brief=1
done
echo "== no data race found"
