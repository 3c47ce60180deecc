pkg_check_modules(MOSQUITTO REQUIRED IMPORTED_TARGET libmosquitto)
orn_bench(bench_mqtt SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mqtt_bench.cpp
  LIBS wendle-mqtt orn-mosquitto PkgConfig::MOSQUITTO)
