orn_fuzz(fuzz_acl SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/acl_fuzz.cpp LIBS orn-common)
