# What keeps a build short: the platform's heavy headers compiled once per build tree and reused by
# every area library, test program and benchmark (KESTRANE_PCH), unity builds that compile several
# sources of a target as one (KESTRANE_UNITY), and the fastest linker at hand. A build with both
# off (-DKESTRANE_PCH=OFF -DKESTRANE_UNITY=OFF) shows a source that lacks an include of its own.
option(KESTRANE_PCH "Precompile the platform's heavy headers" ON)
option(KESTRANE_UNITY "Compile the sources of a library or test program in batches" ON)
# A batch compiles once the headers, templates and inline functions its sources share (the test
# fixtures above all): batches of 32 took about a third less compiler time than batches of 8.
set(KESTRANE_UNITY_BATCH 32 CACHE STRING "Sources per unity batch")

# Each test runs in a process of its own, and every shared library a program names is loaded and
# initialised at each start (the image library's video input brings two hundred more): a program
# names only those it calls.
add_link_options(-Wl,--as-needed)

# lld, else gold: both link the sanitized test programs several times faster than the default.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld KESTRANE_HAS_LLD)
if(KESTRANE_HAS_LLD)
  add_link_options(-fuse-ld=lld)
else()
  check_linker_flag(CXX -fuse-ld=gold KESTRANE_HAS_GOLD)
  if(KESTRANE_HAS_GOLD)
    add_link_options(-fuse-ld=gold)
  endif()
endif()

# The headers worth precompiling: those that many sources include, directly or through our own
# headers. The layers' include rules are untouched (these are the platform's headers, not ours).
set(_pch_base
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <deque> <functional> <map>
  <memory> <mutex> <optional> <set> <sstream> <stdexcept> <string> <thread> <unordered_map>
  <utility> <vector>
  <boost/asio/executor_work_guard.hpp> <boost/asio/io_context.hpp> <boost/asio/post.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp>
  <boost/algorithm/string/classification.hpp> <boost/algorithm/string/predicate.hpp>
  <boost/algorithm/string/split.hpp>
  <boost/core/noncopyable.hpp>
  <boost/date_time/gregorian/gregorian_types.hpp> <boost/date_time/posix_time/posix_time.hpp>
  <boost/filesystem/operations.hpp> <boost/filesystem/path.hpp>
  <boost/lexical_cast.hpp> <boost/signals2/signal.hpp> <boost/thread/thread.hpp>
  <curl/curl.h> <fmt/format.h> <json/reader.h> <json/value.h> <json/writer.h> <sqlite3.h>)
set(_pch_vision <opencv2/core.hpp> <opencv2/imgproc.hpp>)
set(_pch_test <gmock/gmock.h> <gtest/gtest.h>)

# The definitions the area libraries all carry (machine_core's): a precompiled header is used only
# where they are the same.
set(KESTRANE_CORE_DEFINITIONS BOOST_LOG_DYN_LINK BOOST_ALL_DYN_LINK BOOST_BIND_GLOBAL_PLACEHOLDERS)

# Sources compiled alone, not in a unity batch: their file-local names (in an unnamed namespace or
# static) are also those of another source of the same target. Paths from the source root.
set(KESTRANE_UNITY_ALONE
  qt/v9_proxy.cpp
  src/head/ka_head_moves.cpp
  src/head/ka_head_pick.cpp
  src/machine/ka_head_tq02_pp.cpp
  src/media/kio_reelout_io.cpp
  src/media/kio_tubeout.cpp
  src/records/db_s.cpp
  src/records/project.cpp
  src/records/session.cpp
  src/records/waiting_info.cpp
  src/vision/api_mercurius.cpp
  src/vision/camera_mercurius.cpp
  src/vision/ka_vision.cpp
  tests/core/json_utils_test.cpp
  tests/device/idevice_test.cpp
  tests/head/height_test.cpp
  tests/head/home_test.cpp
  tests/head/moves_test.cpp
  tests/head/nozzle_test.cpp
  tests/head/pick_test.cpp
  tests/head/rotation_test.cpp
  tests/machine/variant_build_test.cpp
  tests/machine/variant_probe_test.cpp
  tests/machine/variant_sequences_test.cpp
  tests/media/reelout_remote_test.cpp
  tests/motion/cmm_table_test.cpp
  tests/records/parcel_test.cpp
  tests/sim/hv_library_test.cpp
  tests/vision/camera_mercurius_test.cpp
  )

# One host per kind of user: libraries or programs (whose header holds the test framework's too),
# with or without the vision headers; each compiles an empty source with its header. Programs are
# compiled position-independent like the libraries (the GUI library asks it of its users, and a
# precompiled header must match), and linked at a fixed address all the same.
function(_kestrane_pch_host name)
  set(_source ${CMAKE_BINARY_DIR}/generated/${name}.cpp)
  file(CONFIGURE OUTPUT ${_source} CONTENT "// Compiles the precompiled header of ${name}.\n")
  add_library(${name} OBJECT EXCLUDE_FROM_ALL ${_source})
  target_compile_definitions(${name} PRIVATE ${KESTRANE_CORE_DEFINITIONS})
  target_link_libraries(${name} PRIVATE
    Boost::log Boost::log_setup Boost::filesystem Boost::thread Boost::locale Boost::regex
    Boost::date_time Boost::chrono Boost::system Boost::url
    PkgConfig::JSONCPP yaml-cpp fmt::fmt SQLite::SQLite3 CURL::libcurl Threads::Threads)
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  set(_headers ${ARGN})
  if("<opencv2/core.hpp>" IN_LIST _headers)
    target_include_directories(${name} PRIVATE ${OpenCV_INCLUDE_DIRS})
  endif()
  if(TARGET GTest::gtest AND "<gtest/gtest.h>" IN_LIST _headers)
    target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock)
  endif()
  target_precompile_headers(${name} PRIVATE ${_headers})
endfunction()

if(KESTRANE_PCH)
  # A header that cannot be used says so instead of being skipped without a word.
  add_compile_options(-Winvalid-pch)
  _kestrane_pch_host(kestrane_pch_lib ${_pch_base})
  _kestrane_pch_host(kestrane_pch_lib_vision ${_pch_base} ${_pch_vision})
  if(NOT TARGET GTest::gtest)
    set(_pch_test "")
  endif()
  _kestrane_pch_host(kestrane_pch_program ${_pch_base} ${_pch_test})
  _kestrane_pch_host(kestrane_pch_program_vision ${_pch_base} ${_pch_vision} ${_pch_test})
endif()

# Gives target the precompiled header of its kind (lib or program), with the vision headers when
# `vision` is true, and compiles its sources in unity batches, but for those in
# KESTRANE_UNITY_ALONE.
function(kestrane_build_fast target kind vision)
  if(kind STREQUAL "program")
    # A test program starts once per test: linked at a fixed address, a start skips the loader's
    # pass over its million and more relocations (the sanitizers' tables of every global).
    target_link_options(${target} PRIVATE -no-pie)
  endif()
  if(KESTRANE_PCH)
    set(_host kestrane_pch_${kind})
    if(vision)
      set(_host ${_host}_vision)
    endif()
    if(kind STREQUAL "program")
      # -fPIC, as the host has it (CMake's default for a program would be -fPIE).
      set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
      target_compile_options(${target} PRIVATE -fPIC)
    endif()
    target_precompile_headers(${target} REUSE_FROM ${_host})
  endif()
  _kestrane_unity(${target})
endfunction()

# Gives target a precompiled header of its own: the platform's heavy headers, the vision's, and the
# headers named after the target (the GUI library's Qt headers), compiled with the target's own
# definitions, which differ from the shared hosts'; and unity batches as above.
function(kestrane_build_fast_own target)
  if(KESTRANE_PCH)
    target_precompile_headers(${target} PRIVATE ${_pch_base} ${_pch_vision} ${ARGN})
  endif()
  _kestrane_unity(${target})
endfunction()

# Compiles target's sources in unity batches, but for those in KESTRANE_UNITY_ALONE.
function(_kestrane_unity target)
  if(KESTRANE_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KESTRANE_UNITY_BATCH})
    get_target_property(_sources ${target} SOURCES)
    foreach(_source IN LISTS _sources)
      file(RELATIVE_PATH _relative ${CMAKE_SOURCE_DIR} ${_source})
      if(_relative IN_LIST KESTRANE_UNITY_ALONE)
        set_source_files_properties(${_source} TARGET_DIRECTORY ${target}
          PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endif()
endfunction()
