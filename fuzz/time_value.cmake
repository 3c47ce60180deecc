orn_fuzz(fuzz_time_value SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/time_value_fuzz.cpp LIBS orn-common)
