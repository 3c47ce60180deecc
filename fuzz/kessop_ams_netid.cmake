orn_fuzz(fuzz_kessop_ams_netid SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/kessop_ams_netid_fuzz.cpp
  LIBS kessop-model)
