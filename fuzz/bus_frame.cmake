orn_fuzz(fuzz_bus_frame SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bus_frame_fuzz.cpp LIBS corvel-codec)
