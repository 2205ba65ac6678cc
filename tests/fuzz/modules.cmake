include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/fuzz_helpers.cmake)
# The module line and parameter string fuzzer, included by tests/fuzz/CMakeLists.txt.
sentryd_fuzzer(module_parameters SOURCES module_parameters_fuzz.cpp LIBRARIES sentryd_modules)
