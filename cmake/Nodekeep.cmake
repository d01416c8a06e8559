# Build helpers shared by every package.

# Warnings for our own code only.
set(NK_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)
# g++ 12 takes the frame of an Asio coroutine, allocated through the frame's own operator new, for
# a mismatched allocation once the coroutine is inlined (seen in unity batches).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND NK_WARNINGS -Wno-mismatched-new-delete)
endif()

# Sanitizer builds say so to the code (NK_SANITIZER_BUILD), whichever compiler builds them.
if(NK_SANITIZE STREQUAL "address")
  # One clang tree serves the ASan+UBSan tests and the fuzz targets: every library source carries
  # the fuzzer's coverage instrumentation (-fsanitize=fuzzer-no-link; CI builds leave it out of the
  # test code, which has no use for it), so the fuzz targets link against the same libraries and
  # nothing is compiled twice. Coverage then
  # guides the search into the decoders themselves, the sanitizers check them, and undefined
  # behaviour ends a run as a finding. clang 14 cannot emit the function-type check for coroutines
  # ("Cannot represent a difference across sections"), so that one check is left out.
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "NK_SANITIZE=address builds with clang (scripts/build.sh asan)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(NK_SANITIZER_BUILD=1)
elseif(NK_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread)
  # Asio uses atomic_thread_fence, which TSan does not model; g++'s warning would stop every Asio
  # user.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-error=tsan -Wno-tsan)
  endif()
  add_link_options(-fsanitize=thread)
  add_compile_definitions(NK_SANITIZER_BUILD=1)
elseif(NOT NK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "NK_SANITIZE must be empty, address or thread")
endif()

# CI builds (scripts/test.sh sets NK_CI=ON): unity batches, so the heavy headers (Asio, Beast,
# spdlog, OpenSSL, nlohmann-json) are parsed once per batch rather than once per file, and line
# tables only, which is all a sanitizer report or a task dump needs. Developer builds keep one
# object per file for quick rebuilds.
option(NK_CI "Build as CI does: unity batches and line tables only" OFF)
set(NK_UNITY_BATCH 8 CACHE STRING "Sources per unity batch of a library in CI builds")
# Test files share far more (GoogleTest, fixtures, the same instantiations) than a library's
# sources do: in batches of 32 the test executables compiled in a third less time than in batches
# of 8 (the one library measured in a batch of 16 gained nothing).
set(NK_TEST_UNITY_BATCH 32 CACHE STRING "Sources per unity batch of a test executable in CI builds")
if(NK_CI)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${NK_UNITY_BATCH})
  # g++ takes a source included into a unity batch for a header and would warn about its classes
  # holding types of its anonymous namespace.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND NK_WARNINGS -Wno-subobject-linkage)
    # g++ collects its own garbage from 128 MB of heap on, again each time the heap has doubled;
    # a unity batch of this code holds most of what it allocates to the end, so the collections
    # find little to free. From 1 GB on and then only when the heap has grown fivefold, a test
    # batch compiles in a fifth less CPU time (a library batch in a tenth less) and peaks 15%
    # higher (1.5 GB becomes 1.75 GB).
    add_compile_options(--param=ggc-min-heapsize=1048576 --param=ggc-min-expand=400)
  endif()
  string(REGEX REPLACE "(^| )-g[0-9]?( |$)" " " CMAKE_CXX_FLAGS_RELWITHDEBINFO "${CMAKE_CXX_FLAGS_RELWITHDEBINFO}")
  string(REGEX REPLACE "(^| )-g[0-9]?( |$)" " " CMAKE_CXX_FLAGS_DEBUG "${CMAKE_CXX_FLAGS_DEBUG}")
  if(NK_SANITIZE)
    add_compile_options(-g1)
  else()
    add_compile_options(-g0)
  endif()
  # The code under test is optimised (-O1 below); the tests and test peers themselves build at -O0
  # (a test file compiles in half the time it takes at -O1 or -O2, and a test's run time is spent
  # in the code under test).
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    set(NK_TEST_OPT -O0)
  endif()
  # Only the libraries and the fuzz targets need the fuzzer's coverage instrumentation; without it
  # a test file compiles in a sixth less time.
  if(NK_SANITIZE STREQUAL "address")
    list(APPEND NK_TEST_OPT -fno-sanitize=fuzzer-no-link)
  endif()
  # The TSan tree's code at -O0 too: clang's optimiser and its code generation at -O1 take most of
  # the time of a library batch there (the HTTP filter's first batch: 57 s at -O1, 27 s at -O0 on
  # one core); the TSan tests' stage takes as long as at -O1 (a few tests take up to three times as
  # long, most of them no longer: they wait on threads, timers and peers).
  if(NK_SANITIZE STREQUAL "thread")
    string(REPLACE "-O2" "-O0" CMAKE_CXX_FLAGS_RELWITHDEBINFO "${CMAKE_CXX_FLAGS_RELWITHDEBINFO}")
  endif()
  # The release tree's code at -O1: it compiles in under half the time -O2 takes (a batch of the
  # proxy's sources: 94 s against 221 s on one core), and CI runs no benchmark on it. Developer and
  # packaged builds keep -O3.
  string(REPLACE "-O3" "-O1" CMAKE_CXX_FLAGS_RELEASE "${CMAKE_CXX_FLAGS_RELEASE}")
  set(NK_BENCH OFF)
endif()

# Keep frame pointers so the task dump can show whole stacks; it names the executable's own frames
# from its symbol table (nothing is exported: -rdynamic maps 2 MiB of dynamic symbols into the agent).
add_compile_options(-fno-omit-frame-pointer)

# lld where it is installed: a sanitizer test links in a third of the time GNU ld takes.
find_program(NK_LLD ld.lld)
if(NK_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# The CI sanitizer trees build the packages as shared libraries, so each test executable links
# only its own objects (linked statically, a sanitizer test is about 180 MB and every one of them
# took GNU ld half a minute). Position-independent code everywhere keeps the precompiled headers
# valid for every target.
set(NK_LIB_KIND STATIC)
if(NK_CI AND NK_SANITIZE)
  set(NK_LIB_KIND SHARED)
  add_compile_options(-fPIC)
endif()

# The source revision the binary was built from (40 hex digits, or zeros outside a checkout).
execute_process(COMMAND git rev-parse HEAD WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                OUTPUT_VARIABLE NK_REVISION OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                RESULT_VARIABLE nk_rev_rc)
if(NOT nk_rev_rc EQUAL 0 OR NOT NK_REVISION MATCHES "^[0-9a-f]+$")
  set(NK_REVISION "0000000000000000000000000000000000000000")
endif()

# Adds every immediate and nested folder below DIR that holds a CMakeLists.txt.
function(nk_add_subdirectories dir)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(l IN LISTS lists)
    get_filename_component(d ${l} DIRECTORY)
    add_subdirectory(${d})
  endforeach()
endfunction()

# nk_package(DEPS <targets...>): the package in the current folder below src/ becomes the
# library (static, shared in the CI sanitizer trees) nk_<path with _>, e.g. src/common/trust -> nk_common_trust. Its sources are the .cpp files
# of the folder itself (not of nested packages). Headers are included as "<path>/<file>.h".
function(nk_package)
  cmake_parse_arguments(P "" "" "DEPS" ${ARGN})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" name "nk_${rel}")
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  if(srcs)
    add_library(${name} ${NK_LIB_KIND} ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/src)
    target_compile_options(${name} PRIVATE ${NK_WARNINGS})
    target_link_libraries(${name} PUBLIC ${P_DEPS})
    if(TARGET nk_pch_lib)
      target_precompile_headers(${name} REUSE_FROM nk_pch_lib)
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/src)
    target_link_libraries(${name} INTERFACE ${P_DEPS})
  endif()
endfunction()

# nk_test(<name> SOURCES <files> DEPS <targets> LABELS <labels> [TIMEOUT s] [ENV k=v...]
#         [DEFINES <defs>] [OPTIONS <compile options>] [COST seconds] [ALONE] [WAITS]
#         [TSAN_FILTER <gtest filter>])
# One GoogleTest executable, registered as one CTest test. Labels: unit, peer, netns, docker, slow;
# add "tsan" to a test that must also run in the ThreadSanitizer build (TSAN_FILTER: only the cases
# it names run there). WAITS: the test spends most of its time waiting (on a peer, on timers) and
# takes one CTest slot, as a netns or docker test does. `add_dependencies(<name>
# <peer>)` makes a test's peer program built with it.
#
# CI builds (NK_CI) compile the tests of the whole tree into one executable per kind (unit, tsan,
# both, neither), unity-batched: a test file spends most of its compile time on the same headers and
# template instantiations as its neighbours, and sharing them saves about 40% (grouping across
# folders rather than per folder turns some fifty one-file units into a few batches). Each test
# stays its own CTest test with its labels, time-out, environment and working directory (its own
# build folder), running only its own suites (--gtest_filter); a test whose suite names another file
# of its kind also uses gets an executable of its own, as does one marked ALONE (one that replaces
# operator new, say) and one whose source is kept out of unity batches. Files of one batch share a
# translation unit: helpers in anonymous namespaces need names of their own across the tests.
add_custom_target(nk_tsan_tests)
add_custom_target(nk_unit_tests)
function(nk_test name)
  cmake_parse_arguments(T "ALONE;WAITS" "TIMEOUT;COST;TSAN_FILTER"
                        "SOURCES;DEPS;LABELS;ENV;DEFINES;OPTIONS" ${ARGN})
  if(NOT NK_SANITIZE STREQUAL "thread")
    set(T_TSAN_FILTER "")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(NK_CI)
    list(TRANSFORM T_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ REGEX "^[^/]")
    set(T_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    set(T_BINDIR ${CMAKE_CURRENT_BINARY_DIR})
    foreach(f SOURCES DEPS LABELS ENV DEFINES OPTIONS TIMEOUT COST ALONE WAITS DIR BINDIR TSAN_FILTER)
      set_property(GLOBAL PROPERTY NK_TEST_${name}_${f} "${T_${f}}")
    endforeach()
    get_property(pending GLOBAL PROPERTY NK_TESTS)
    if(NOT pending)
      cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _nk_tests_build)
    endif()
    set_property(GLOBAL APPEND PROPERTY NK_TESTS ${name})
    # Stands for the test in dependencies; depends on the executable that holds it.
    add_custom_target(${name} ALL)
    _nk_test_kinds(${name} "${T_LABELS}")
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  _nk_test_target(${name} "${T_DEPS}" "${T_DEFINES}" "${T_OPTIONS}")
  set(filter "")
  if(T_TSAN_FILTER)
    set(filter "--gtest_filter=${T_TSAN_FILTER}")
  endif()
  _nk_test_register(${name} ${name} "${filter}" "${T_LABELS}" ${T_TIMEOUT} "${T_ENV}"
                    ${CMAKE_CURRENT_BINARY_DIR} "${T_COST}" "${T_WAITS}")
  _nk_test_kinds(${name} "${T_LABELS}")
endfunction()

function(_nk_test_kinds name labels)
  if("tsan" IN_LIST labels)
    add_dependencies(nk_tsan_tests ${name})
  endif()
  if("unit" IN_LIST labels)
    add_dependencies(nk_unit_tests ${name})
  endif()
endfunction()

function(_nk_test_target exe deps defines options)
  target_compile_options(${exe} PRIVATE ${NK_WARNINGS} ${options})
  target_compile_definitions(${exe} PRIVATE ${defines})
  target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${exe} PRIVATE ${deps} nk_testing_process GTest::gtest GTest::gmock
                        GTest::gtest_main)
  if(TARGET nk_pch_test)
    target_precompile_headers(${exe} REUSE_FROM nk_pch_test)
  endif()
endfunction()

# The slow tests start first (COST), so that the longest of them does not run on alone at the end.
# A fresh tree has no timings of its own yet and starts the others in the order they were added,
# so a long test that is not slow may say how long it takes (COST, seconds).
function(_nk_test_register name exe filter labels timeout env workdir cost waits)
  add_test(NAME ${name} COMMAND ${exe} ${filter})
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${timeout}
                       ENVIRONMENT "NK_SOURCE_DIR=${PROJECT_SOURCE_DIR};NK_BINARY_DIR=${PROJECT_BINARY_DIR};${env}"
                       SKIP_RETURN_CODE 77 WORKING_DIRECTORY ${workdir})
  # A test that mostly waits on the kernel (network namespaces: each firewall command waits a
  # tenth of a second or more on the rule set's commit; containers) or says it mostly waits (WAITS)
  # takes one of CTest's slots, every other test two; scripts/test.sh gives CTest two slots per CPU,
  # so CPU-bound tests run one per CPU and the waiting ones beside them.
  if(waits OR labels MATCHES "(^|;)(netns|docker)(;|$)")
    set_tests_properties(${name} PROPERTIES PROCESSORS 1)
  else()
    set_tests_properties(${name} PROPERTIES PROCESSORS 2)
  endif()
  if("slow" IN_LIST labels)
    set_tests_properties(${name} PROPERTIES COST 1000)
  elseif(cost)
    set_tests_properties(${name} PROPERTIES COST ${cost})
  endif()
endfunction()

# The test suites a source file defines.
function(_nk_test_suites out)
  set(suites "")
  foreach(src IN LISTS ARGN)
    file(STRINGS ${src} lines REGEX "^[ \t]*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)[ \t]*\\([ \t]*[A-Za-z_]")
    foreach(l IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*[A-Z_]+[ \t]*\\([ \t]*([A-Za-z_][A-Za-z0-9_]*).*" "\\1" suite "${l}")
      list(APPEND suites ${suite})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES suites)
  set(${out} "${suites}" PARENT_SCOPE)
endfunction()

# Runs at the end of the top folder in CI builds: one executable per kind, see nk_test.
function(_nk_tests_build)
  get_property(tests GLOBAL PROPERTY NK_TESTS)
  set(groups "")
  foreach(t IN LISTS tests)
    foreach(f LABELS SOURCES DIR ALONE)
      get_property(${f} GLOBAL PROPERTY NK_TEST_${t}_${f})
    endforeach()
    set(kind k)
    if("unit" IN_LIST LABELS)
      string(APPEND kind u)
    endif()
    if("tsan" IN_LIST LABELS)
      string(APPEND kind t)
    endif()
    # Source properties set in the test's folder hold there only: carried over to this folder.
    foreach(src IN LISTS SOURCES)
      foreach(p SKIP_UNITY_BUILD_INCLUSION SKIP_PRECOMPILE_HEADERS)
        get_source_file_property(v ${src} DIRECTORY ${DIR} ${p})
        if(v)
          set_source_files_properties(${src} PROPERTIES ${p} ${v})
          set(ALONE ON)
        endif()
      endforeach()
    endforeach()
    _nk_test_suites(suites ${SOURCES})
    get_property(taken GLOBAL PROPERTY NK_GROUP_${kind}_SUITES)
    list(JOIN taken "|" alternatives)
    set(shared "${suites}")
    list(FILTER shared INCLUDE REGEX "^(${alternatives})$")
    if(ALONE OR NOT suites OR (taken AND shared))
      set(kind ${t})  # alone
    endif()
    list(APPEND groups ${kind})
    set_property(GLOBAL APPEND PROPERTY NK_GROUP_${kind}_SUITES ${suites})
    set_property(GLOBAL APPEND PROPERTY NK_GROUP_${kind}_TESTS ${t})
    set(filter "")
    foreach(s IN LISTS suites)
      list(APPEND filter "${s}.*" "*/${s}.*" "${s}/*")
    endforeach()
    list(JOIN filter ":" filter)
    set_property(GLOBAL PROPERTY NK_TEST_${t}_FILTER "--gtest_filter=${filter}")
  endforeach()
  list(REMOVE_DUPLICATES groups)
  foreach(g IN LISTS groups)
    get_property(members GLOBAL PROPERTY NK_GROUP_${g}_TESTS)
    list(LENGTH members n)
    if(n EQUAL 1)
      set(exe ${members}_exe)
      set(file ${members})
      get_property(bindir GLOBAL PROPERTY NK_TEST_${members}_BINDIR)
    else()
      set(exe nk_tests_${g})
      set(file ${exe})
      set(bindir ${PROJECT_BINARY_DIR}/tests)
    endif()
    set(all_sources "")
    set(all_deps "")
    set(all_defines "")
    set(all_options "")
    foreach(t IN LISTS members)
      foreach(f SOURCES DEPS DEFINES OPTIONS)
        get_property(v GLOBAL PROPERTY NK_TEST_${t}_${f})
        set(var all_${f})
        string(TOLOWER "${var}" var)
        list(APPEND ${var} ${v})
      endforeach()
    endforeach()
    foreach(v all_sources all_deps all_defines all_options)
      list(REMOVE_DUPLICATES ${v})
    endforeach()
    add_executable(${exe} ${all_sources})
    # Apart from the tests' own targets, which are named after the tests.
    set_target_properties(${exe} PROPERTIES OUTPUT_NAME ${file} RUNTIME_OUTPUT_DIRECTORY ${bindir}/bin
                          UNITY_BUILD_BATCH_SIZE ${NK_TEST_UNITY_BATCH})
    _nk_test_target(${exe} "${all_deps}" "${all_defines}" "${all_options}")
    foreach(t IN LISTS members)
      add_dependencies(${t} ${exe})
      foreach(f LABELS ENV TIMEOUT COST WAITS FILTER BINDIR TSAN_FILTER)
        get_property(${f} GLOBAL PROPERTY NK_TEST_${t}_${f})
      endforeach()
      if(TSAN_FILTER)
        set(FILTER "--gtest_filter=${TSAN_FILTER}")
      elseif(n EQUAL 1)
        set(FILTER "")
      endif()
      _nk_test_register(${t} ${exe} "${FILTER}" "${LABELS}" ${TIMEOUT} "${ENV}" ${BINDIR} "${COST}"
                        "${WAITS}")
    endforeach()
  endforeach()
endfunction()

# nk_go_program(<name> [EXTRA <files>]): builds the Go program in the current testing/ folder (plus
# the extra Go files, such as another peer's record definitions) with Debian's Go into the build
# tree. Only the standard library is used; caches stay inside the build tree.
function(nk_go_program name)
  cmake_parse_arguments(G "" "" "EXTRA" ${ARGN})
  find_program(GO_EXECUTABLE go)
  if(NOT GO_EXECUTABLE)
    message(WARNING "go not found: ${name} is not built and its peer tests will skip")
    return()
  endif()
  file(GLOB gosrcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.go)
  list(APPEND gosrcs ${G_EXTRA})
  set(out ${PROJECT_BINARY_DIR}/testing/bin/${name})
  # Go builds named files from one folder only: they are gathered in the build tree first.
  set(srcdir ${PROJECT_BINARY_DIR}/go-src/${name})
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${srcdir}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${srcdir}
    COMMAND ${CMAKE_COMMAND} -E copy ${gosrcs} ${srcdir}
    COMMAND cd ${srcdir} && ${CMAKE_COMMAND} -E env GOCACHE=${PROJECT_BINARY_DIR}/go-cache
            GOPATH=${PROJECT_BINARY_DIR}/go-path GO111MODULE=off GOFLAGS= ${GO_EXECUTABLE} build -o ${out} .
    DEPENDS ${gosrcs} WORKING_DIRECTORY ${PROJECT_BINARY_DIR} COMMENT "go build ${name}")
  add_custom_target(${name} ALL DEPENDS ${out})
endfunction()

# nk_bench(<name> SOURCES <files> DEPS <targets>): a Google Benchmark executable (not a test).
function(nk_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_compile_options(${name} PRIVATE ${NK_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark)
endfunction()

# nk_fuzz(<name> SOURCES <files> DEPS <targets>): a libFuzzer target, built in the ASan+UBSan tree.
function(nk_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;DEPS" ${ARGN})
  # Compiled as the libraries are (coverage comes with the tree's flags), so the libraries'
  # precompiled header serves them too; -fsanitize=fuzzer links libFuzzer's main.
  add_executable(${name} ${F_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_DEPS})
  if(TARGET nk_pch_lib)
    target_precompile_headers(${name} REUSE_FROM nk_pch_lib)
  endif()
  add_dependencies(nk_fuzz_targets ${name})
endfunction()
