orn_fuzz(fuzz_initial SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/initial_fuzz.cpp LIBS orn-sdk-codec)
