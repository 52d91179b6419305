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
  # The tests' own sources build at -O1 under the sanitizers (the code under test
  # keeps the build type's): their code generation is most of the build's time.
  if(VK_SANITIZE)
    target_compile_options(${name} PRIVATE -O1)
  endif()
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_link_options(${name} PRIVATE -rdynamic)
  set(properties ENVIRONMENT "VK_TEST_TMP=${CMAKE_BINARY_DIR}/testtmp")
  if(A_LABELS)
    list(APPEND properties LABELS "${A_LABELS}")
  endif()
  # Whole-program tests start first where ctest has no timings of its own yet (a
  # fresh CI build), so the longest do not end the run alone.
  if("long" IN_LIST A_LABELS)
    list(APPEND properties COST 100)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()

# vk_fuzz_targets(DEPS ... TARGETS <Name>Fuzz ...)
# Fuzz targets. <Name>Fuzz.cpp is the target; <Name>FuzzSeeds.cpp, where present, is
# the tool that writes its seed corpus from the tests' fixture builders. A clang build
# with VK_FUZZ links them with libFuzzer (scripts/fuzz.sh runs them); any other build
# with the tests links them with cmake/FuzzDriver.cpp and registers the test
# Fuzz.<Name>Fuzz: the seeds replayed, then mutated for $VK_FUZZ_SECONDS (default 0).
function(vk_fuzz_targets)
  cmake_parse_arguments(A "" "" "DEPS;TARGETS" ${ARGN})
  set(libfuzzer OFF)
  if(VK_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    set(libfuzzer ON)
  elseif(NOT VK_TESTS)
    return()
  endif()
  if(NOT libfuzzer AND NOT TARGET VkFuzzDriver)
    add_library(VkFuzzDriver OBJECT ${PROJECT_SOURCE_DIR}/cmake/FuzzDriver.cpp)
    vk_warnings(VkFuzzDriver)
  endif()
  foreach(target IN LISTS A_TARGETS)
    if(libfuzzer)
      add_executable(${target} ${target}.cpp)
      target_compile_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
      target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
    else()
      add_executable(${target} ${target}.cpp $<TARGET_OBJECTS:VkFuzzDriver>)
    endif()
    target_link_libraries(${target} PRIVATE ${A_DEPS})
    set(seeds "")
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${target}Seeds.cpp)
      add_executable(${target}Seeds ${target}Seeds.cpp)
      target_link_libraries(${target}Seeds PRIVATE TestSupport ${A_DEPS})
      set(seeds $<TARGET_FILE:${target}Seeds>)
    endif()
    if(NOT libfuzzer)
      add_test(NAME Fuzz.${target}
               COMMAND ${PROJECT_SOURCE_DIR}/cmake/fuzz-test.sh $<TARGET_FILE:${target}>
                       ${CMAKE_BINARY_DIR}/fuzz-corpus/${target} ${seeds})
      set_tests_properties(Fuzz.${target} PROPERTIES LABELS fuzz COST 5)
    endif()
  endforeach()
endfunction()
