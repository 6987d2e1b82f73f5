# nlohmann/json and GoogleTest, for native builds and for the MinGW cross
# build, which cannot use the host's CMake packages or libraries.

find_package(nlohmann_json 3.10 QUIET)
if(NOT nlohmann_json_FOUND)
  # Header-only: expose just the host's nlohmann/ folder, never all of
  # /usr/include, to the cross compiler.
  find_path(WRENFIELD_JSON_DIR nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  set(json_inc ${CMAKE_BINARY_DIR}/third_party/json/include)
  file(MAKE_DIRECTORY ${json_inc})
  file(CREATE_LINK ${WRENFIELD_JSON_DIR}/nlohmann ${json_inc}/nlohmann SYMBOLIC)
  add_library(nlohmann_json INTERFACE)
  add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)
  target_include_directories(nlohmann_json SYSTEM INTERFACE ${json_inc})
endif()

if(WRENFIELD_BUILD_TESTS)
  include(GoogleTest)
  if(CMAKE_CROSSCOMPILING)
    # Debian's googletest package ships the sources; build them for the target.
    set(WRENFIELD_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest source tree")
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
    add_subdirectory(${WRENFIELD_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/third_party/googletest EXCLUDE_FROM_ALL SYSTEM)
  else()
    find_package(GTest REQUIRED)
  endif()
endif()
