orn_fuzz(fuzz_bus_text SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bus_text_fuzz.cpp LIBS orn-bus-text)
