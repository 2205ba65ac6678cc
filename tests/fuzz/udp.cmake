include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/fuzz_helpers.cmake)
# The UDP datagram header fuzzer, included by tests/fuzz/CMakeLists.txt.
sentryd_fuzzer(udp_datagram SOURCES udp_datagram_fuzz.cpp LIBRARIES sentryd_core)
