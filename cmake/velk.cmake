# Helpers shared by the package, test and benchmark lists.

include(${CMAKE_CURRENT_LIST_DIR}/embed_assets.cmake)

function(velk_use_pch target)
  target_precompile_headers(${target} REUSE_FROM pch)
endfunction()

# Compiles the target's sources in unity batches (see VELK_UNITY_BUILD). A file that cannot
# share a unit with others is left out by name:
#   set_source_files_properties(x.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# (a file with its own compile definitions or options is always left out).
function(velk_unity target)
  if(VELK_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                          UNITY_BUILD_BATCH_SIZE ${VELK_UNITY_BATCH_SIZE})
    # g++ warns of a class that holds a type of an anonymous namespace when the class is defined
    # in an included file, which every source of a batch is; only a header could break that way.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# velk_package(<name> [DEPS pkg...] [LIBS lib...])
# Builds src/<folder>/*.cpp into the static library velk_<name>.
function(velk_package name)
  cmake_parse_arguments(P "" "" "DEPS;LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(velk_${name} STATIC ${srcs})
  target_include_directories(velk_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  set(deps)
  foreach(d ${P_DEPS})
    list(APPEND deps velk_${d})
  endforeach()
  target_link_libraries(velk_${name} PUBLIC ${deps} ${P_LIBS}
                        nlohmann_json::nlohmann_json fmt::fmt tl::expected Threads::Threads)
  velk_use_pch(velk_${name})
  velk_unity(velk_${name})
endfunction()

# velk_test(<name> [E2E] [DEPS pkg...] [LIBS lib...])
# Builds tests/<folder>/*.cpp into one GoogleTest program velk_<name>_test, with the shared
# helpers of tests/support ("support/support.hpp") on its include path. Its tests carry the
# ctest label "e2e" with E2E (they drive built executables end to end and are slow), "unit"
# otherwise; the target `unit_tests` builds every unit test program.
function(velk_test name)
  cmake_parse_arguments(P "E2E" "" "DEPS;LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(velk_${name}_test ${srcs})
  set(deps)
  foreach(d ${P_DEPS})
    list(APPEND deps velk_${d})
  endforeach()
  target_link_libraries(velk_${name}_test PRIVATE ${deps} ${P_LIBS} velk_test_support velk_test_main GTest::gtest GTest::gmock)
  target_compile_definitions(velk_${name}_test PRIVATE
    VELK_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    VELK_BINARY="$<TARGET_FILE:velk>")
  target_compile_options(velk_${name}_test PRIVATE ${VELK_TEST_OPT})
  target_precompile_headers(velk_${name}_test REUSE_FROM pch_test)
  velk_unity(velk_${name}_test)
  if(P_E2E)
    set(label e2e)
  else()
    set(label unit)
    set_property(GLOBAL APPEND PROPERTY VELK_UNIT_TEST_TARGETS velk_${name}_test)
  endif()
  if(VELK_SANITIZE OR VELK_TSAN)
    # Two processes per program, each running half of its tests: an instrumented program takes
    # about a second to start and end (the checks' static data is registered, then scanned for
    # leaks), which once per test would cost more than all the tests themselves; two halves
    # keep both cores of a small machine busy while the slowest program runs.
    foreach(shard 0 1)
      add_test(NAME velk_${name}_test_${shard} COMMAND velk_${name}_test
               WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
      set_tests_properties(velk_${name}_test_${shard} PROPERTIES TIMEOUT 1800 LABELS ${label}
                           ENVIRONMENT "GTEST_TOTAL_SHARDS=2;GTEST_SHARD_INDEX=${shard}")
    endforeach()
  else()
    gtest_discover_tests(velk_${name}_test
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300 LABELS ${label})
  endif()
endfunction()
