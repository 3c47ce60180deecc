orn_fuzz(fuzz_yaml_value SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/yaml_value_fuzz.cpp LIBS orn-common)
