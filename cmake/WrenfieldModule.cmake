# wrenfield_module(<name> SOURCES ... [POSIX ...] [WIN32 ...] [DEPS ...])
# One static library per core module, exported as wrenfield::<name>.
# Platform files are picked here so sources need no #ifdef of their own.
function(wrenfield_module name)
  cmake_parse_arguments(M "" "" "SOURCES;POSIX;WIN32;DEPS" ${ARGN})
  set(srcs ${M_SOURCES})
  if(WIN32)
    list(APPEND srcs ${M_WIN32})
  else()
    list(APPEND srcs ${M_POSIX})
  endif()
  add_library(wrenfield_${name} STATIC ${srcs})
  add_library(wrenfield::${name} ALIAS wrenfield_${name})
  target_include_directories(wrenfield_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src/core)
  target_link_libraries(wrenfield_${name} PUBLIC ${M_DEPS})
endfunction()

# wrenfield_test(<name> SOURCES ... DEPS ... [LABELS ...])
# A GoogleTest executable registered with CTest, one test per TEST().
function(wrenfield_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  if(CMAKE_CROSSCOMPILING)
    # Under Wine every start costs; run each test program once. Its output
    # goes through a file, so a Wine service it started cannot hold it open.
    add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/scripts/collect-output ${CMAKE_CROSSCOMPILING_EMULATOR}
                                  $<TARGET_FILE:${name}> --gtest_color=no)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# wrenfield_display_test(<name> SOURCES ... DEPS ... LABELS ... TIMEOUT <s>)
# A GoogleTest program that needs an X server of its own: one CTest test run
# inside scripts/with-display (a private Xvfb).
function(wrenfield_display_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-display -- $<TARGET_FILE:${name}> --gtest_color=no)
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
endfunction()

# Fuzzing: configure a build folder of its own with clang and
# -DWRENFIELD_FUZZ=ON (scripts/test's fuzz stage uses build-fuzz). Every
# library there is built with coverage feedback, AddressSanitizer and
# UndefinedBehaviorSanitizer; `cmake --build <dir> --target fuzz` builds just
# the fuzz targets and what they link.
option(WRENFIELD_FUZZ "Build the libFuzzer targets (clang only)" OFF)
if(WRENFIELD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "WRENFIELD_FUZZ needs clang: configure with CXX=clang++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
  add_custom_target(fuzz)
endif()

# wrenfield_fuzz(<name> SOURCES ... DEPS ... [CORPUS <dir>])
# A libFuzzer program, built only with WRENFIELD_FUZZ=ON (elsewhere the call
# does nothing, so it sits beside the tests unconditionally). Put the source
# beside the tests of its module as <thing>_fuzz.cpp, defining only
#   extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
# which aborts when a property fails (tests/fuzz_check.h); put a few seed
# inputs, one per file, in <name>_corpus/ beside it (or name another folder
# with CORPUS). Example:
#   wrenfield_fuzz(settings_fuzz SOURCES settings_fuzz.cpp DEPS wrenfield::config)
# The program lands in <build>/fuzz/<name> with <name>.corpus naming its seed
# folder; scripts/test's fuzz stage runs every program it finds there.
function(wrenfield_fuzz name)
  if(NOT WRENFIELD_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  if(NOT F_CORPUS)
    set(F_CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/${name}_corpus)
  endif()
  if(NOT IS_DIRECTORY ${F_CORPUS})
    message(FATAL_ERROR "wrenfield_fuzz(${name}): no seed folder ${F_CORPUS}")
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_DEPS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz/${name}.corpus "${F_CORPUS}\n")
  add_dependencies(fuzz ${name})
endfunction()
