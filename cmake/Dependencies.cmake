# Every library the agent links, found once here (packages come from scripts/install-deps.sh).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(CLI11 REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(LIBNL REQUIRED IMPORTED_TARGET libnl-3.0 libnl-genl-3.0 libnl-route-3.0)
pkg_check_modules(LIBMNL REQUIRED IMPORTED_TARGET libmnl)
pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)
pkg_check_modules(SNAPPY REQUIRED IMPORTED_TARGET snappy)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(NFCT REQUIRED IMPORTED_TARGET libnetfilter_conntrack)
pkg_check_modules(TCMALLOC REQUIRED IMPORTED_TARGET libtcmalloc)
pkg_check_modules(PROFILER REQUIRED IMPORTED_TARGET libprofiler)
pkg_check_modules(CJOSE REQUIRED IMPORTED_TARGET cjose)
if(NK_TESTS)
  find_package(GTest REQUIRED)
endif()
if(NK_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Boost.Asio with C++20 coroutines; Beast, Describe and UUID are header-only.
add_library(nk_boost INTERFACE)
target_link_libraries(nk_boost INTERFACE Boost::headers Threads::Threads)
# Debug builds send Boost's assertions to a handler of our own (cmake/boost_assert.cpp), which lets
# one false alarm of Boost 1.81's HTTP parser through; builds with NDEBUG have none at all.
add_compile_definitions(BOOST_ENABLE_ASSERT_DEBUG_HANDLER)
add_library(nk_boost_assert STATIC ${PROJECT_SOURCE_DIR}/cmake/boost_assert.cpp)
set_target_properties(nk_boost_assert PROPERTIES POSITION_INDEPENDENT_CODE ON UNITY_BUILD OFF)
target_link_libraries(nk_boost INTERFACE nk_boost_assert)
# Defined for every target, not only the users of Asio, fmt and spdlog, so that all targets share one
# set of macros and the CI builds' precompiled headers fit every one of them.
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT)
# Coroutine frames come straight from the allocator: Asio's per-thread cache would hand a small
# frame the block of a larger one freed before it (any cached block big enough is taken whole), and a
# frame that lives as long as its connection (the carrying's) would hold the larger block for all that
# time. The allocator's own size classes keep frames close to their size.
add_compile_definitions(BOOST_ASIO_DISABLE_AWAITABLE_FRAME_RECYCLING)
add_compile_options(-pthread)
foreach(lib fmt::fmt spdlog::spdlog)
  get_target_property(defs ${lib} INTERFACE_COMPILE_DEFINITIONS)
  if(defs)
    add_compile_definitions(${defs})
  endif()
endforeach()

# CI builds: two precompiled headers, one for the libraries and one for the tests, each made once and
# reused by every target of its kind (the flags and macros are the same everywhere). Developer builds
# do without them. Besides the standard library, they hold what a good part of the sources parse:
# nlohmann-json (about 2 s of CPU for each unit that includes it; a quarter of the library batches
# and most test batches do) and the records with their descriptions (1 s; half of the batches). A
# unit that includes neither pays for the larger header: with g++ about half a second (its garbage
# collector walks the header's data too), with clang a fifth of that.
if(NK_CI)
  set(nk_pch_common <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring>
      <filesystem> <functional> <map> <memory> <mutex> <optional> <set> <shared_mutex> <string>
      <string_view> <thread> <unordered_map> <utility> <vector> <fmt/format.h>
      <boost/asio/ip/tcp.hpp> <nlohmann/json.hpp> [["log/log.h"]] [["common/records.h"]])
  file(WRITE ${PROJECT_BINARY_DIR}/nk_pch.cpp "// Holds the shared precompiled header.\n")
  add_library(nk_pch_lib STATIC ${PROJECT_BINARY_DIR}/nk_pch.cpp)
  target_include_directories(nk_pch_lib PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/src)
  target_compile_options(nk_pch_lib PRIVATE ${NK_WARNINGS})
  target_link_libraries(nk_pch_lib PRIVATE Boost::headers fmt::fmt)
  target_precompile_headers(nk_pch_lib PRIVATE ${nk_pch_common})
  set_target_properties(nk_pch_lib PROPERTIES UNITY_BUILD OFF)
  if(NK_TESTS)
    add_library(nk_pch_test STATIC ${PROJECT_BINARY_DIR}/nk_pch.cpp)
    target_include_directories(nk_pch_test PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/src)
    target_compile_options(nk_pch_test PRIVATE ${NK_WARNINGS} ${NK_TEST_OPT})
    target_link_libraries(nk_pch_test PRIVATE Boost::headers fmt::fmt GTest::gtest GTest::gmock)
    target_precompile_headers(nk_pch_test PRIVATE ${nk_pch_common} <gtest/gtest.h> <gmock/gmock.h>)
    set_target_properties(nk_pch_test PROPERTIES UNITY_BUILD OFF)
  endif()
endif()
