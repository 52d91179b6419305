# vk_warnings(<target>): warnings on for our code; errors with VK_WERROR (CI).
function(vk_warnings name)
  target_compile_options(${name} PRIVATE -Wall -Wextra)
  if(VK_WERROR)
    target_compile_options(${name} PRIVATE -Werror)
  endif()
endfunction()

# vk_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A static library of our own code; includes are rooted at EngineCode/CoreLibraries
# ("CoreString/String.h") and at the repository root ("Platform/Kernel/...").
function(vk_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC
    ${PROJECT_SOURCE_DIR}/EngineCode/CoreLibraries
    ${PROJECT_SOURCE_DIR})
  vk_warnings(${name})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# vk_test(<name> SOURCES ... [DEPS ...] [LABELS ...])
# A GoogleTest executable registered with CTest; LABELS go on each of its tests
# (e.g. "long" for tests that run whole programs; ctest runs them all the same).
function(vk_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT VK_TESTS)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  vk_warnings(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_link_options(${name} PRIVATE -rdynamic)
  set(properties ENVIRONMENT "VK_TEST_TMP=${CMAKE_BINARY_DIR}/testtmp")
  if(A_LABELS)
    list(APPEND properties LABELS "${A_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()

# vk_fuzz_targets(DEPS ... TARGETS <Name>Fuzz ...)
# libFuzzer targets (clang builds with VK_FUZZ only). <Name>Fuzz.cpp is the target;
# <Name>FuzzSeeds.cpp, where present, is the tool that writes its seed corpus from
# the tests' fixture builders (scripts/fuzz.sh runs it first).
function(vk_fuzz_targets)
  cmake_parse_arguments(A "" "" "DEPS;TARGETS" ${ARGN})
  if(NOT (VK_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang"))
    return()
  endif()
  foreach(target IN LISTS A_TARGETS)
    add_executable(${target} ${target}.cpp)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${target} PRIVATE ${A_DEPS})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${target}Seeds.cpp)
      add_executable(${target}Seeds ${target}Seeds.cpp)
      target_link_libraries(${target}Seeds PRIVATE TestSupport ${A_DEPS})
    endif()
  endforeach()
endfunction()
