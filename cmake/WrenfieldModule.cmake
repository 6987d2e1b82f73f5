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
    # Under Wine every start costs; run each test program once.
    add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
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
