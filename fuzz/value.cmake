orn_fuzz(fuzz_value SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/value_fuzz.cpp LIBS orn-common)
