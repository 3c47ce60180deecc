orn_fuzz(fuzz_mqtt_packets SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mqtt_packets_fuzz.cpp
  LIBS wendle-codec)
