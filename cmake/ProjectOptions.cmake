# Compiler settings shared by every target.  The code builds without
# warnings under -Wall -Wextra; CI (scripts/test.sh) turns PROJECT_WERROR on so
# that a new warning fails the build.
add_compile_options(-Wall -Wextra)
if(PROJECT_WERROR)
  add_compile_options(-Werror)
endif()

if(PROJECT_SANITIZE)
  add_compile_options(-fsanitize=${PROJECT_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${PROJECT_SANITIZE})
  if(PROJECT_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()

if(PROJECT_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "PROJECT_FUZZ needs clang (libFuzzer)")
  endif()
  # Undefined behaviour stops the run like a fault does, so that the fuzzer
  # reports it and CI fails.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# GCC for 32-bit ARM notes that the passing of some C++ arguments changed in
# GCC 7.1 (iterators of std::vector with 64-bit elements, in the tests and
# benchmarks).  The note matters only where code built by an older compiler
# calls such a function.  Tests and benchmarks are whole programs built by
# one compiler, and the libraries' interface is C and draws no such note, so
# it is switched off for the test and benchmark programs only.
set(PROJECT_PROGRAM_OPTIONS)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(PROJECT_PROGRAM_OPTIONS $<$<COMPILE_LANGUAGE:CXX>:-Wno-psabi>)
endif()

# Settings of the two delivered libraries: C interface, hidden by default,
# no exceptions or RTTI inside.
function(project_library target)
  set_target_properties(${target} PROPERTIES
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR})
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
  if(NOT PROJECT_SANITIZE AND NOT PROJECT_FUZZ)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()
