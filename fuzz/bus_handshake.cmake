orn_fuzz(fuzz_bus_handshake SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bus_handshake_fuzz.cpp
  LIBS corvel-codec)
