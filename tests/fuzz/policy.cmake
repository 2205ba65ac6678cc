include_guard(GLOBAL)
# The policy reader fuzzer, included by tests/fuzz/CMakeLists.txt. With SENTRYD_FUZZ it builds
# the libFuzzer target (bin/policy_reader_fuzz tests/fuzz/corpus/policy_reader); in every
# build the seed corpus is replayed as an ordinary test.
if(SENTRYD_FUZZ)
  add_executable(policy_reader_fuzz ${CMAKE_CURRENT_LIST_DIR}/policy_reader_fuzz.cpp)
  target_compile_options(policy_reader_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_options(policy_reader_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_libraries(policy_reader_fuzz PRIVATE sentryd_policy_core)
endif()

add_executable(policy_reader_corpus ${CMAKE_CURRENT_LIST_DIR}/policy_reader_fuzz.cpp
  ${CMAKE_CURRENT_LIST_DIR}/monitor_frame_replay.cpp)
target_link_libraries(policy_reader_corpus PRIVATE sentryd_policy_core)
add_test(NAME policy_reader_corpus
  COMMAND policy_reader_corpus ${CMAKE_CURRENT_LIST_DIR}/corpus/policy_reader)
set_tests_properties(policy_reader_corpus PROPERTIES LABELS unit)
