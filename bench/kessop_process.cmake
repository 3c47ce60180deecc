orn_bench(bench_kessop_process SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/kessop_process_bench.cpp
  LIBS corvel-broker orn-fake-services)
if(TARGET orn-kessop)
  add_dependencies(bench_kessop_process orn-kessop orn-ads-bridge-bin)
endif()
