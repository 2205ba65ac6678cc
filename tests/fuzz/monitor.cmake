include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/fuzz_helpers.cmake)
# The monitor frame fuzzer, included by tests/fuzz/CMakeLists.txt.
sentryd_fuzzer(monitor_frame SOURCES monitor_frame_fuzz.cpp LIBRARIES sentryd_monitor_client)
