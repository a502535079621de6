# Exit status of a test that skipped (some or all of its cases); CTest counts
# it as a skip.  Shell tests exit with it too.
set(PROJECT_SKIP_STATUS 77)

# project_add_test(NAME SOURCES src... [LIBS lib...] [LABELS label...] [TIMEOUT s])
#   One GoogleTest executable run as one CTest test, each in its own process.
#   Label "concurrent" marks tests that the ThreadSanitizer run takes.
#   With PROJECT_TEST_LABEL set, only tests carrying that label are built.
function(project_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  set(name ${T_NAME})
  if(NOT name)
    message(FATAL_ERROR "project_add_test: NAME is required")
  endif()
  if(PROJECT_FUZZ)
    return()
  endif()
  if(PROJECT_TEST_LABEL AND NOT PROJECT_TEST_LABEL IN_LIST T_LABELS)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock project_gtest_main Threads::Threads)
  target_compile_options(${name} PRIVATE ${PROJECT_PROGRAM_OPTIONS})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}"
    SKIP_RETURN_CODE ${PROJECT_SKIP_STATUS}
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1;TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1")
endfunction()

# project_add_fuzzer(NAME SOURCES src... [LIBS lib...] [SECONDS s])
#   A libFuzzer target (LLVMFuzzerTestOneInput).  In a PROJECT_FUZZ build it is
#   linked with libFuzzer and run for a bounded time under CTest (label fuzz).
#   In the ordinary test build the same source is linked with a small driver
#   that feeds it a fixed-seed set of random and mutated inputs, so the
#   sanitizer build exercises it too.
function(project_add_fuzzer)
  cmake_parse_arguments(F "" "NAME;SECONDS" "SOURCES;LIBS" ${ARGN})
  set(name ${F_NAME})
  if(NOT name)
    message(FATAL_ERROR "project_add_fuzzer: NAME is required")
  endif()
  if(NOT F_SECONDS)
    set(F_SECONDS 20)
  endif()
  if(PROJECT_FUZZ)
    add_executable(${name} ${F_SOURCES})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    add_test(NAME ${name} COMMAND ${name} -max_total_time=${F_SECONDS} -rss_limit_mb=2048 -print_final_stats=1)
    set_tests_properties(${name} PROPERTIES TIMEOUT 600 LABELS fuzz)
  else()
    if(PROJECT_TEST_LABEL)
      return()
    endif()
    add_executable(${name} ${F_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/fuzz_driver.cpp)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT 300 LABELS fuzz-smoke)
  endif()
endfunction()
