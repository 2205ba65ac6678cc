include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/fuzz_helpers.cmake)
# The policy reader fuzzer, included by tests/fuzz/CMakeLists.txt
# (bin/policy_reader_fuzz tests/fuzz/corpus/policy_reader).
sentryd_fuzzer(policy_reader SOURCES policy_reader_fuzz.cpp LIBRARIES sentryd_policy_core)
