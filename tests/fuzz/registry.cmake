include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/fuzz_helpers.cmake)
# Seed corpus of the registry values fuzzer, whose libFuzzer target registry_values_fuzz
# tests/platform builds.
sentryd_fuzzer(registry_values SOURCES ../platform/registry_values_fuzz.cpp
  LIBRARIES sentryd_platform NO_FUZZER)
