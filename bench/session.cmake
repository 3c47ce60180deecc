orn_bench(bench_session SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/session_bench.cpp
  LIBS vantle corvel-broker memory-pubsub orn-mosquitto)
