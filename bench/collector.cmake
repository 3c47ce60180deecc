orn_bench(bench_collector SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/collector_bench.cpp
  LIBS vantle corvel-broker)

# The executables driven from outside (broker, collector, plain bus clients): figures, no test.
orn_bench(collector_load SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/collector_load.cpp
  LIBS orn-sdk kst-mailbox corvel-broker)

# The collector restarted under a steady stream, its socket watched through a relay: figures.
orn_bench(collector_restarts SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/collector_restarts.cpp
  LIBS orn-sdk kst-mailbox corvel-broker)
