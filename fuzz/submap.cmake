orn_fuzz(fuzz_submap SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/submap_fuzz.cpp LIBS orn-common)
