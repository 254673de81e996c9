# prefer_module(NAME DEPS ...): a static library prefer_NAME from every source
# file under src/NAME. A folder without sources yet becomes an interface
# library, so the dependency graph stays whole while modules are being written.
function(prefer_module name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*.cc)
  if(sources)
    add_library(prefer_${name} STATIC ${sources})
    target_include_directories(prefer_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(prefer_${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(prefer_${name} INTERFACE)
    target_include_directories(prefer_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(prefer_${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# prefer_test_code_options(TARGET): the tests' own code (not the node's
# modules it links, which keep the build's level) at -O1 in the optimised
# builds, and at -O0 under AddressSanitizer and UndefinedBehaviorSanitizer
# (still instrumented): the tests' code waits more than it computes, and gcc
# compiles the assertion macros of a test file at -O1 in about three quarters
# of the time of -O2, the instrumented ones at -O0 in 60 % of the time of -O1.
function(prefer_test_code_options target)
  if(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release)$")
    if(PREFER_SANITIZE)
      target_compile_options(${target} PRIVATE -O0)
    else()
      target_compile_options(${target} PRIVATE -O1)
    endif()
  endif()
endfunction()

# prefer_test(FILE): one test executable per *_test.cc, linked with the module
# library of the folder it sits in (tests/common/x_test.cc -> prefer_common),
# registered with CTest under its folder and name.
function(prefer_test file)
  get_filename_component(test_name ${file} NAME_WE)
  get_filename_component(dir ${file} DIRECTORY)
  get_filename_component(module ${dir} NAME)
  set(target ${module}_${test_name})
  add_executable(${target} ${file})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  if(TARGET prefer_${module})
    target_link_libraries(${target} PRIVATE prefer_${module})
  else()
    target_link_libraries(${target} PRIVATE prefer_core)
  endif()
  target_link_libraries(${target} PRIVATE prefer_testutil GTest::gtest GTest::gmock GTest::gtest_main)
  prefer_test_code_options(${target})
  add_test(NAME ${module}.${test_name} COMMAND ${target})
  set_tests_properties(${module}.${test_name} PROPERTIES
    ENVIRONMENT "PREFER_NODE_BIN=$<TARGET_FILE:prefer-node>;PREFER_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    TIMEOUT 600)
endfunction()
