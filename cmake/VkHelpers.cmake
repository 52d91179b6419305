# vk_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A static library of our own code; includes are rooted at EngineCode/CoreLibraries
# ("CoreString/String.h") and at the repository root ("Platform/Kernel/...").
function(vk_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC
    ${PROJECT_SOURCE_DIR}/EngineCode/CoreLibraries
    ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE -Wall -Wextra)
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# vk_test(<name> SOURCES ... [DEPS ...])
# A GoogleTest executable registered with CTest.
function(vk_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT VK_TESTS)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE -Wall -Wextra)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_link_options(${name} PRIVATE -rdynamic)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "VK_TEST_TMP=${CMAKE_BINARY_DIR}/testtmp")
endfunction()
