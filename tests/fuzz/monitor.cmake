include_guard(GLOBAL)
# The monitor frame fuzzer, included by tests/fuzz/CMakeLists.txt. With SENTRYD_FUZZ it builds
# the libFuzzer target; in every build the seed corpus is replayed as an ordinary test.
if(SENTRYD_FUZZ)
  add_executable(monitor_frame_fuzz ${CMAKE_CURRENT_LIST_DIR}/monitor_frame_fuzz.cpp)
  target_compile_options(monitor_frame_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_options(monitor_frame_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_libraries(monitor_frame_fuzz PRIVATE sentryd_monitor)
endif()

add_executable(monitor_frame_corpus ${CMAKE_CURRENT_LIST_DIR}/monitor_frame_fuzz.cpp
  ${CMAKE_CURRENT_LIST_DIR}/monitor_frame_replay.cpp)
target_link_libraries(monitor_frame_corpus PRIVATE sentryd_monitor)
add_test(NAME monitor_frame_corpus
  COMMAND monitor_frame_corpus ${CMAKE_CURRENT_LIST_DIR}/corpus/monitor_frame)
set_tests_properties(monitor_frame_corpus PROPERTIES LABELS unit)
