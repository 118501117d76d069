# Build helpers: one static library per folder, one test program per library.

set(QEL_WARNINGS -Wall -Wextra -Wformat -Wformat-security)
if(QEL_WERROR)
  list(APPEND QEL_WARNINGS -Werror)
endif()

# Library name from the folder: path below the top, leading "common/" dropped, "/" as "_".
function(qel_folder_name out)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "^common/" "" rel "${rel}")
  string(REPLACE "/" "_" rel "${rel}")
  set(${out} ${rel} PARENT_SCOPE)
endfunction()

# A folder's headers, included by their path below common/, under an include root of
# the library's own: a library sees the headers of what it links and nothing else.
function(qel_stage_headers name)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/common ${CMAKE_CURRENT_SOURCE_DIR})
  # Folders outside common/ are included by their path below the top.
  if(rel MATCHES "^\\.\\./")
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set(root ${PROJECT_BINARY_DIR}/include/${name})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root}/${rel})
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  foreach(header ${headers})
    get_filename_component(file ${header} NAME)
    file(CREATE_LINK ${header} ${root}/${rel}/${file} SYMBOLIC)
  endforeach()
  target_include_directories(${name} PUBLIC ${root})
endfunction()

# qel_library([SOURCES ...] [DEPS ...] [TEST_DEPS ...] [INCLUDE dir])
# Without SOURCES every *.cpp of the folder is built. INCLUDE: the folder of the
# library's public headers; without it, the folder's headers by their path below common/. Tests: every *.cpp under tests/,
# linked with the library, TEST_DEPS and GoogleTest (GMock included).
function(qel_library)
  cmake_parse_arguments(Q "" "INCLUDE" "SOURCES;DEPS;TEST_DEPS" ${ARGN})
  qel_folder_name(name)
  if(NOT Q_SOURCES)
    file(GLOB Q_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_library(${name} STATIC ${Q_SOURCES})
  target_compile_options(${name} PRIVATE ${QEL_WARNINGS})
  if(Q_INCLUDE)
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/${Q_INCLUDE})
  else()
    qel_stage_headers(${name})
  endif()
  target_link_libraries(${name} PUBLIC ${Q_DEPS} Threads::Threads)
  set(QEL_LIB ${name} PARENT_SCOPE)

  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(tests)
    qel_test_program(${name}_tests ${tests})
    target_link_libraries(${name}_tests PRIVATE ${name} ${Q_TEST_DEPS})
  endif()
endfunction()

# One precompiled header for every test program: GoogleTest and the standard headers
# most tests include.
function(qel_test_pch target)
  if(NOT QEL_PCH)
    return()
  endif()
  if(NOT TARGET qel_test_pch)
    # An executable, so the header is compiled as position-independent as the programs.
    file(WRITE ${PROJECT_BINARY_DIR}/qel_test_pch.cpp "int main() { return 0; }\n")
    add_executable(qel_test_pch ${PROJECT_BINARY_DIR}/qel_test_pch.cpp)
    target_compile_options(qel_test_pch PRIVATE ${QEL_WARNINGS})
    target_link_libraries(qel_test_pch PRIVATE GTest::gtest Threads::Threads)
    target_precompile_headers(qel_test_pch PRIVATE
      <gtest/gtest.h> <algorithm> <atomic> <cstdint> <cstring> <functional> <map> <memory>
      <sstream> <string> <thread> <vector>)
  endif()
  target_precompile_headers(${target} REUSE_FROM qel_test_pch)
endfunction()

# A GoogleTest program registered with CTest; its main() comes from platform_testing
# (COM initialised, the manual clock available). Test names are GoogleTest's own: the
# parameter generators name the cases, and a printed value would only repeat them.
function(qel_test_program target)
  add_executable(${target} ${ARGN})
  target_compile_options(${target} PRIVATE ${QEL_WARNINGS})
  target_link_libraries(${target} PRIVATE platform_testing GTest::gmock GTest::gtest Threads::Threads)
  qel_test_pch(${target})
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES)
endfunction()

# qel_benchmark(name sources... DEPS libs...)
function(qel_benchmark name)
  cmake_parse_arguments(Q "" "" "DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${Q_UNPARSED_ARGUMENTS})
  target_compile_options(${name} PRIVATE ${QEL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${Q_DEPS} benchmark::benchmark Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY QEL_BENCHMARKS ${name})
endfunction()

# qel_fuzz(name DEPS libs... [INCLUDE dirs...]): fuzz/<name>/<name>.cpp with corpus/.
# With clang and QEL_FUZZ a libFuzzer binary, otherwise a test replaying every seed of
# corpus/. INCLUDE names further header folders (tests' support headers).
function(qel_fuzz name)
  cmake_parse_arguments(Q "" "" "DEPS;INCLUDE" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR}/${name})
  if(QEL_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    set(target fuzz_${name})
    add_executable(${target} ${dir}/${name}.cpp)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  else()
    set(target fuzz_${name}_replay)
    add_executable(${target} ${dir}/${name}.cpp ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    add_test(NAME ${target} COMMAND ${target} ${dir}/corpus)
  endif()
  target_compile_options(${target} PRIVATE ${QEL_WARNINGS})
  target_link_libraries(${target} PRIVATE ${Q_DEPS})
  target_include_directories(${target} PRIVATE ${Q_INCLUDE})
endfunction()
