include_guard(GLOBAL)
# Helpers of the fuzz build. A library target is not compiled for coverage, so a fuzzer linked
# against it would run blind: sentryd_fuzz_target() compiles the sources of the libraries it
# is given once more, instrumented (and with AddressSanitizer and UndefinedBehaviorSanitizer),
# and links them in place of the libraries, with what those libraries themselves link.
#
#   sentryd_fuzz_target(<name> SOURCES <files>... LIBRARIES <library targets>...)
#
# Every fuzzer made here is also a dependency of the target `fuzzers`, so that a fuzz build
# can build them alone: cmake --build --preset fuzz --target fuzzers
set(SENTRYD_FUZZ_SANITIZERS "address,undefined" CACHE STRING
  "Sanitizers the libFuzzer targets are built with (empty: none)")
if(SENTRYD_FUZZ)
  add_custom_target(fuzzers)
endif()

function(sentryd_fuzz_flags target kind)
  set(flags -fsanitize=${kind})
  if(SENTRYD_FUZZ_SANITIZERS)
    list(APPEND flags -fsanitize=${SENTRYD_FUZZ_SANITIZERS} -fno-sanitize-recover=all
         -fno-omit-frame-pointer)
  endif()
  target_compile_options(${target} PRIVATE ${flags})
  if(NOT kind STREQUAL "fuzzer-no-link")
    target_link_options(${target} PRIVATE ${flags})
  endif()
endfunction()

function(sentryd_fuzz_target name)
  cmake_parse_arguments(arg "" "" "SOURCES;LIBRARIES" ${ARGN})
  set(objects)
  set(deps)
  foreach(lib IN LISTS arg_LIBRARIES)
    set(objlib ${lib}_fuzzcov)
    if(NOT TARGET ${objlib})
      get_target_property(sources ${lib} SOURCES)
      get_target_property(dir ${lib} SOURCE_DIR)
      set(files)
      foreach(source IN LISTS sources)
        if(source MATCHES "\\.(c|cpp)$")
          cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir})
          list(APPEND files ${source})
        endif()
      endforeach()
      add_library(${objlib} OBJECT ${files})
      target_include_directories(${objlib} PRIVATE $<TARGET_PROPERTY:${lib},INCLUDE_DIRECTORIES>)
      target_compile_definitions(${objlib} PRIVATE $<TARGET_PROPERTY:${lib},COMPILE_DEFINITIONS>)
      target_compile_options(${objlib} PRIVATE $<TARGET_PROPERTY:${lib},COMPILE_OPTIONS>)
      sentryd_fuzz_flags(${objlib} fuzzer-no-link)
      # The objects include headers that the library's own links generate (the message
      # constants): compile them only after those targets are built.
      get_target_property(links ${lib} LINK_LIBRARIES)
      foreach(link IN LISTS links)
        if(TARGET ${link})
          add_dependencies(${objlib} ${link})
        endif()
      endforeach()
    endif()
    list(APPEND objects $<TARGET_OBJECTS:${objlib}>)
    get_target_property(links ${lib} LINK_LIBRARIES)
    if(links)
      list(APPEND deps ${links})
    endif()
  endforeach()
  add_executable(${name} ${arg_SOURCES} ${objects})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${deps})
  sentryd_fuzz_flags(${name} fuzzer)
  add_dependencies(fuzzers ${name})
endfunction()

# sentryd_fuzzer(<name> SOURCES <files>... LIBRARIES <library targets>... [NO_FUZZER])
#
# The seed corpus tests/fuzz/corpus/<name> replayed through the entry in every build (test
# <name>_corpus), and with SENTRYD_FUZZ the libFuzzer target <name>_fuzz (unless NO_FUZZER:
# another folder builds it). Sources are relative to tests/fuzz.
function(sentryd_fuzzer name)
  cmake_parse_arguments(arg "NO_FUZZER" "" "SOURCES;LIBRARIES" ${ARGN})
  set(dir ${PROJECT_SOURCE_DIR}/tests/fuzz)
  list(TRANSFORM arg_SOURCES PREPEND ${dir}/)
  add_executable(${name}_corpus ${arg_SOURCES} ${dir}/monitor_frame_replay.cpp)
  target_link_libraries(${name}_corpus PRIVATE ${arg_LIBRARIES})
  add_test(NAME ${name}_corpus COMMAND ${name}_corpus ${dir}/corpus/${name})
  set_tests_properties(${name}_corpus PROPERTIES LABELS unit)
  if(SENTRYD_FUZZ AND NOT arg_NO_FUZZER)
    sentryd_fuzz_target(${name}_fuzz SOURCES ${arg_SOURCES} LIBRARIES ${arg_LIBRARIES})
  endif()
endfunction()
