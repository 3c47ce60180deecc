orn_fuzz(fuzz_oid_mask SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/oid_mask_fuzz.cpp LIBS orn-common)
