orn_bench(bench_records SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/records_bench.cpp
  LIBS orn-common vantle-config)
# msgpack-cxx only serves as the baseline of the comparison; it needs nothing of Boost.
target_compile_definitions(bench_records PRIVATE MSGPACK_NO_BOOST)
if(ORN_BENCH_MIMALLOC)
  target_link_libraries(bench_records PRIVATE mimalloc)
endif()
