orn_fuzz(fuzz_rpc_event SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/rpc_event_fuzz.cpp LIBS corvel-codec)
