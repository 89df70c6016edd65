# Helpers shared by every library of the tree.
#
# vantor_library(<target> SOURCES_DIR <dir> [DEPS <targets...>] [EXTRA_SOURCES <files...>])
#   A static library from every .cpp under <dir> (found again when files are added).
#   Headers live beside the sources; includes are relative to <dir>.
#
# vantor_tests(<library folder> DEPS <targets...> [EXCLUDE <subfolders...>])
#   One test executable for the .cpp files directly in <folder>/tests, and one per
#   subfolder of <folder>/tests (<prefix>_<sub>_tests), so that a module's tests
#   build and fail on their own. Subfolders named in EXCLUDE are left out.

function(vantor_library target)
  cmake_parse_arguments(A "" "SOURCES_DIR;INCLUDE_DIR" "DEPS;EXTRA_SOURCES;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${A_SOURCES_DIR}/*.cpp)
  foreach(pattern IN LISTS A_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${pattern}")
  endforeach()
  set(scope PUBLIC)
  if(srcs OR A_EXTRA_SOURCES)
    add_library(${target} STATIC ${srcs} ${A_EXTRA_SOURCES})
  else()
    # Headers only so far: dependants still link and include through it.
    add_library(${target} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${target} ${scope} ${A_SOURCES_DIR})
  if(A_INCLUDE_DIR)
    target_include_directories(${target} ${scope} ${A_INCLUDE_DIR})
  endif()
  target_link_libraries(${target} ${scope} ${A_DEPS})
endfunction()

function(vantor_tests folder prefix)
  if(NOT VANTOR_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "DEPS;EXCLUDE" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR}/${folder})
  if(NOT EXISTS ${dir})
    return()
  endif()
  file(GLOB top CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(top)
    _vantor_test_exe(${prefix}_tests "${top}" "${A_DEPS}" ${dir})
  endif()
  file(GLOB subs LIST_DIRECTORIES true ${dir}/*)
  foreach(sub IN LISTS subs)
    get_filename_component(name ${sub} NAME)
    if(IS_DIRECTORY ${sub} AND NOT name IN_LIST A_EXCLUDE)
      file(GLOB_RECURSE files CONFIGURE_DEPENDS ${sub}/*.cpp)
      if(files)
        _vantor_test_exe(${prefix}_${name}_tests "${files}" "${A_DEPS}" ${dir})
      endif()
    endif()
  endforeach()
endfunction()

# vantor_test_code(<target>): test code (test programs and their fixtures) is built
# without optimisation outside the sanitizer builds. It is more than half of the tree's
# compile time and takes about half as long that way; the libraries it drives stay
# optimised, so the tests run at much the same pace.
function(vantor_test_code target)
  if(NOT VANTOR_SANITIZE AND CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
    target_compile_options(${target} PRIVATE -O0)
  endif()
endfunction()

# The headers nearly every test includes (GoogleTest, the Asio core our runtime is built
# on, the standard library), parsed once for all test programs: a precompiled header made
# by one small target that the test programs reuse. They are all compiled with the same
# options and definitions, which reusing it needs; their extra definitions are their own.
function(_vantor_test_pch)
  if(TARGET vantor_test_pch)
    return()
  endif()
  add_library(vantor_test_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/test_pch.cpp)
  vantor_test_code(vantor_test_pch)
  target_link_libraries(vantor_test_pch PRIVATE GTest::gtest Threads::Threads)
  _vantor_test_definitions(vantor_test_pch)
  # Compiled as the test programs are: as code of an executable (-fPIE, not -fPIC).
  set_target_properties(vantor_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(vantor_test_pch PRIVATE -fPIE)
  _vantor_test_threads(vantor_test_pch)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # No build time inside the header, so that ccache can hand it out again.
    target_compile_options(vantor_test_pch PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
  endif()
  target_precompile_headers(vantor_test_pch PRIVATE
    <gtest/gtest.h>
    <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/bind_cancellation_slot.hpp>
    <boost/asio/cancellation_signal.hpp> <boost/asio/co_spawn.hpp> <boost/asio/post.hpp>
    <boost/asio/strand.hpp> <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>
    <atomic> <chrono> <filesystem> <functional> <memory> <optional> <string> <thread> <vector>)
endfunction()

# Some test programs' libraries compile with -pthread (GLib's flags); the header and every
# test program must agree, so all of them do.
function(_vantor_test_threads name)
  target_compile_options(${name} PRIVATE -pthread)
endfunction()

function(_vantor_test_definitions name)
  target_compile_definitions(${name} PRIVATE
    VANTOR_TESTDATA_DIR="${VANTOR_TESTDATA_DIR}"
    VANTOR_SOURCE_ROOT="${VANTOR_SOURCE_ROOT}"
    VANTOR_BINARY_DIR="${CMAKE_BINARY_DIR}")
endfunction()

function(_vantor_test_exe name files deps dir)
  _vantor_test_pch()
  add_executable(${name} ${files})
  vantor_test_code(${name})
  target_precompile_headers(${name} REUSE_FROM vantor_test_pch)
  _vantor_test_threads(${name})
  target_include_directories(${name} PRIVATE ${dir})
  target_link_libraries(${name} PRIVATE ${deps} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  _vantor_test_definitions(${name})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endfunction()

# vantor_fuzz(<name> SOURCES <files> DEPS <targets>): a libFuzzer target, and a short
# CTest run of it over fuzz/corpus/<name>.
function(vantor_fuzz name)
  if(NOT VANTOR_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  # The harness's own file is compiled for it alone; every other source (library code,
  # shared helpers) once for all the targets that name it, in an object library of its own.
  set(own "")
  set(shared "")
  foreach(src IN LISTS A_SOURCES)
    get_filename_component(src "${src}" ABSOLUTE)
    if(src STREQUAL "${CMAKE_SOURCE_DIR}/fuzz/${name}.cpp")
      list(APPEND own "${src}")
    else()
      _vantor_fuzz_object(obj "${src}" "${A_DEPS}")
      list(APPEND shared ${obj})
    endif()
  endforeach()
  add_executable(fuzz_${name} ${own})
  target_link_libraries(fuzz_${name} PRIVATE ${shared} ${A_DEPS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzz_all fuzz_${name})
  set(corpus ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name})
  set(work ${CMAKE_BINARY_DIR}/fuzz-work/${name})
  add_test(NAME fuzz_${name}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1
      sh -c "mkdir -p '${work}' && exec '$<TARGET_FILE:fuzz_${name}>' -max_total_time=${VANTOR_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 '${work}' '${corpus}'")
endfunction()
set(VANTOR_FUZZ_SECONDS 5 CACHE STRING "Seconds each fuzz target runs under CTest")

# The object library of one source that fuzz targets share, made when a target first
# names it, with that target's dependencies; it sees every source root of the tree, as
# the targets that add theirs after vantor_fuzz do.
function(_vantor_fuzz_object out src deps)
  file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${src}")
  string(MAKE_C_IDENTIFIER "${rel}" id)
  set(obj fuzz_obj_${id})
  if(NOT TARGET ${obj})
    add_library(${obj} OBJECT "${src}")
    target_link_libraries(${obj} PRIVATE ${deps})
    target_include_directories(${obj} PRIVATE ${CMAKE_SOURCE_DIR}/fuzz ${CMAKE_SOURCE_DIR}/src
      ${CMAKE_SOURCE_DIR}/src/tests ${CMAKE_SOURCE_DIR}/vantor-core/src ${CMAKE_SOURCE_DIR}/vantor-relay-client/src
      ${CMAKE_SOURCE_DIR}/vantor-transport/src ${CMAKE_SOURCE_DIR}/vantor-discovery/src)
    # The update settings' one reader is among these; the rest never name them.
    target_compile_definitions(${obj} PRIVATE ${BRINDLEX_UPDATE_DEFINITIONS})
  endif()
  set(${out} ${obj} PARENT_SCOPE)
endfunction()
if(VANTOR_FUZZ AND NOT TARGET fuzz_all)
  add_custom_target(fuzz_all)
endif()

# vantor_unwind_allocations_fully(<targets...>): in the asan build, these programs unwind
# every allocation fully (vantor-util/testing/full_unwind.cpp says why, and why not all),
# and set aside the tables that JavaScriptCore and Fontconfig keep until exit
# (vantor-util/testing/library_tables.cpp).
function(vantor_unwind_allocations_fully)
  if(NOT VANTOR_SANITIZE MATCHES "address")
    return()
  endif()
  foreach(t IN LISTS ARGN)
    if(TARGET ${t})
      target_sources(${t} PRIVATE ${PROJECT_SOURCE_DIR}/vantor-util/testing/full_unwind.cpp
        ${PROJECT_SOURCE_DIR}/vantor-util/testing/library_tables.cpp)
    endif()
  endforeach()
endfunction()
