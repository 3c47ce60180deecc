orn_fuzz(fuzz_oid SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/oid_fuzz.cpp LIBS orn-common)
