orn_fuzz(fuzz_state_event SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/state_event_fuzz.cpp LIBS orn-common)
