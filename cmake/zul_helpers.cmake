include(GoogleTest)

if(ZUL_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(ZUL_BUILD_BENCH AND NOT ZUL_FUZZ)
  find_package(benchmark REQUIRED)
endif()

# libsystemd (the journal client) for xtrdump and the journal tests.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET GLOBAL libsystemd)

set(ZUL_NSRUN ${PROJECT_SOURCE_DIR}/tools/nsrun)

# zul_add_gtest(<name> SOURCES ... [LIBS ...] [NAMESPACES ipc net mount])
# Builds a GoogleTest binary and registers each of its cases with ctest. With
# NAMESPACES, every case runs in fresh namespaces of those kinds (tests that
# touch the trace segment need ipc; tests that listen on 8877 need net).
function(zul_add_gtest name)
  if(NOT ZUL_BUILD_TESTS OR ZUL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;NAMESPACES;DEPENDS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    ZUL_BIN_DIR="${PROJECT_BINARY_DIR}/bin"
    ZUL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  if(ARG_DEPENDS)
    add_dependencies(${name} ${ARG_DEPENDS})
  endif()
  if(ARG_NAMESPACES)
    set(emu ${ZUL_NSRUN})
    foreach(ns IN LISTS ARG_NAMESPACES)
      list(APPEND emu --${ns})
    endforeach()
    list(APPEND emu --)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${emu}")
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ARG_TIMEOUT})
endfunction()

# zul_add_bench(<name> SOURCES ... [LIBS ...])
function(zul_add_bench name)
  if(NOT ZUL_BUILD_BENCH OR ZUL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;DEPENDS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
  target_compile_definitions(${name} PRIVATE
    ZUL_BIN_DIR="${PROJECT_BINARY_DIR}/bin"
    ZUL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  if(ARG_DEPENDS)
    add_dependencies(${name} ${ARG_DEPENDS})
  endif()
  set_property(GLOBAL APPEND PROPERTY ZUL_BENCHES ${name})
endfunction()

# zul_add_fuzz(<name> SOURCES ... [LIBS ...]): a libFuzzer target, built only
# in the fuzz tree (clang, -DZUL_FUZZ=ON).
function(zul_add_fuzz name)
  if(NOT ZUL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
endfunction()
