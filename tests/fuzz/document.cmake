include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/fuzz_helpers.cmake)
# The administration document's policy file reading, included by tests/fuzz/CMakeLists.txt.
sentryd_fuzzer(document_load SOURCES document_load_fuzz.cpp LIBRARIES sentryd_document)
