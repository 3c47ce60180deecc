orn_fuzz(fuzz_kessop_symbol_entry SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/kessop_symbol_entry_fuzz.cpp
  LIBS kessop-model)
