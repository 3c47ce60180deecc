orn_fuzz(fuzz_vantle_config SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/vantle_config_fuzz.cpp
  LIBS vantle-config)
