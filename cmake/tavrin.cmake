# Test code keeps line tables only: backtraces still name file and line, and
# the hundreds of test objects compile in about half the time and a quarter
# of the space. Sanitizer builds link without debug sections, so their test
# objects keep none.
function(tavrin_test_debug_info target)
    if(NOT TAVRIN_SANITIZE)
        target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-g1>)
    endif()
endfunction()

# tavrin_test_headers(<target> [LINKS <libraries...>] [INCLUDES <dirs...>]
#                     [DEFINITIONS <definitions...>])
#
# The GoogleTest and GoogleMock headers, over half of what a small test
# reads, precompiled once for the test programs of a directory, which name
# <target> in tavrin_test_program. <target> is compiled with what they have in
# common, as a program's code is, so that its header suits them.
function(tavrin_test_headers target)
    cmake_parse_arguments(ARG "" "" "LINKS;INCLUDES;DEFINITIONS" ${ARGN})
    if(NOT TAVRIN_TEST_PCH)
        return()
    endif()
    set(src "${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp")
    file(WRITE "${src}" "// The test programs' precompiled headers are made here.\n")
    add_library(${target} OBJECT "${src}")
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${target} PRIVATE -fPIE)
    tavrin_test_code_flags(${target})
    target_link_libraries(${target} PRIVATE ${ARG_LINKS} tavrin_gtest)
    target_include_directories(${target} PRIVATE ${ARG_INCLUDES})
    target_compile_definitions(${target} PRIVATE ${ARG_DEFINITIONS})
    target_precompile_headers(${target} PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
    # clang stamps a precompiled header with its build time, and ccache then
    # takes every object that reads it for new: leave the stamp out.
    target_compile_options(${target} PRIVATE "$<$<CXX_COMPILER_ID:Clang>:SHELL:-Xclang -fno-pch-timestamp>")
endfunction()

# A test program's own code is compiled without optimisation: what it tests
# is the libraries, built as the core is, and its objects, over a third of the
# build, compile in about two thirds of the time. ThreadSanitizer's few
# programs keep it, so that their threads meet as in optimised code.
function(tavrin_test_code_flags target)
    tavrin_test_debug_info(${target})
    if(NOT TAVRIN_SANITIZE MATCHES "thread")
        target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-O0>)
    endif()
endfunction()

# tavrin_test_program(<target> <headers>): a test program's compile settings,
# its debug information and the precompiled headers of tavrin_test_headers.
function(tavrin_test_program target headers)
    tavrin_test_code_flags(${target})
    if(TAVRIN_TEST_PCH)
        target_precompile_headers(${target} REUSE_FROM ${headers})
    endif()
endfunction()

# Where test programs are built, the project's libraries are shared: hundreds
# of test programs then link in a fraction of a second each instead of
# carrying their own copies of every library and its debug information. The
# core a frontend loads stays one module (tavrin_add_core). Builds without
# tests (the measured benchmarks, a core alone) keep static libraries.
if(TAVRIN_SHARED_LIBS)
    set(TAVRIN_LIBRARY_TYPE SHARED)
    # Each library names everything it calls, so that a missing dependency
    # fails its own link rather than a program at run time. (Sanitizer
    # runtimes are the programs' own under clang.)
    if(NOT TAVRIN_SANITIZE)
        add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,SHARED_LIBRARY>:LINKER:--no-undefined>)
    endif()
    # A program keeps a library it names but never calls itself.
    set(CMAKE_LINK_LIBRARY_USING_NO_AS_NEEDED "LINKER:--push-state,--no-as-needed" "<LINK_ITEM>"
        "LINKER:--pop-state")
    set(CMAKE_LINK_LIBRARY_USING_NO_AS_NEEDED_SUPPORTED TRUE)
else()
    set(TAVRIN_LIBRARY_TYPE STATIC)
endif()

# tavrin_gtest: GoogleTest and GoogleMock for test programs and support code.
# Debian has them as archives only; with shared libraries one shared copy
# serves every program, since a copy in each library and program would run
# the destructors of the one set of globals that wins several times at exit.
function(tavrin_add_gtest)
    if(NOT TARGET GTest::gtest)
        return()
    endif()
    # Every test program's main, with what the sanitizers ask of a program.
    add_library(tavrin_gtest_main STATIC "${PROJECT_SOURCE_DIR}/tests/main/test_main.cpp")
    target_include_directories(tavrin_gtest_main PRIVATE "${PROJECT_SOURCE_DIR}/src/emu/common/include")
    target_link_libraries(tavrin_gtest_main PUBLIC tavrin_gtest)
    if(NOT TAVRIN_SHARED_LIBS)
        add_library(tavrin_gtest INTERFACE)
        target_link_libraries(tavrin_gtest INTERFACE GTest::gtest GTest::gmock)
        return()
    endif()
    set(src "${CMAKE_CURRENT_BINARY_DIR}/tavrin_gtest.cpp")
    file(WRITE "${src}" "// GoogleTest and GoogleMock, whole.\n")
    add_library(tavrin_gtest SHARED "${src}")
    # The archives by file: their imported targets link each other.
    target_link_libraries(tavrin_gtest PRIVATE -Wl,--whole-archive $<TARGET_LINKER_FILE:GTest::gtest>
                          $<TARGET_LINKER_FILE:GTest::gmock> -Wl,--no-whole-archive PUBLIC Threads::Threads)
    foreach(lib GTest::gtest GTest::gmock)
        get_target_property(inc ${lib} INTERFACE_INCLUDE_DIRECTORIES)
        if(inc)
            target_include_directories(tavrin_gtest SYSTEM INTERFACE ${inc})
        endif()
        get_target_property(defs ${lib} INTERFACE_COMPILE_DEFINITIONS)
        if(defs)
            target_compile_definitions(tavrin_gtest INTERFACE ${defs})
        endif()
    endforeach()
endfunction()

# tavrin_add_library(<name> [DEPS <targets...>] [PRIVATE_DEPS <targets...>]
#                    [TEST_DEPS <targets...>])
#
# Builds the library of the current source directory from every
# src/**/*.cpp, exports include/, and makes one GoogleTest program of each
# tests/*.cpp; tests/support/** becomes a support library those link.
# Benchmarks in bench/*.cpp and fuzz targets in fuzz/*.cpp are added when
# those builds are switched on.
function(tavrin_add_library name)
    cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
    set(dir "${CMAKE_CURRENT_SOURCE_DIR}")
    get_directory_property(deferred TAVRIN_IMPORTS_SHARED)
    if(TAVRIN_SHARED_LIBS AND NOT deferred)
        set_directory_properties(PROPERTIES TAVRIN_IMPORTS_SHARED TRUE)
        cmake_language(DEFER CALL tavrin_share_imported_targets)
    endif()
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${dir}/src/*.cpp" "${dir}/src/*.c")
    add_library(${name} ${TAVRIN_LIBRARY_TYPE} ${srcs})
    set_property(TARGET ${name} PROPERTY TAVRIN_PROJECT_LIBRARY TRUE)
    target_include_directories(${name} PUBLIC "${dir}/include" PRIVATE "${dir}/src")
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    # Log lines name their source from src/ on.
    target_compile_definitions(${name} PRIVATE "TAVRIN_SOURCE_ROOT=\"${PROJECT_SOURCE_DIR}/\"")

    # Test support code (tests/support/**) is a library every test program and
    # fuzz target of the directory links; each tests/*.cpp is a program of its own.
    file(GLOB_RECURSE support_srcs CONFIGURE_DEPENDS "${dir}/tests/support/*.cpp")
    set(support_lib "")
    if(support_srcs AND (TAVRIN_BUILD_TESTS OR TAVRIN_BUILD_BENCH OR TAVRIN_BUILD_FUZZ))
        set(support_lib ${name}_test_support)
        add_library(${support_lib} ${TAVRIN_LIBRARY_TYPE} ${support_srcs})
        target_include_directories(${support_lib} PUBLIC "${dir}/tests")
        target_link_libraries(${support_lib} PUBLIC ${name} ${ARG_TEST_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
        if(TARGET tavrin_gtest)
            target_link_libraries(${support_lib} PUBLIC tavrin_gtest)
        endif()
        tavrin_test_debug_info(${support_lib})
    endif()

    # Test, benchmark and fuzz programs may call what the library links
    # privately, as they could when it was an archive.
    set(program_links ${name} ${support_lib} ${ARG_TEST_DEPS} ${ARG_PRIVATE_DEPS})

    if(TAVRIN_BUILD_TESTS)
        file(GLOB test_srcs CONFIGURE_DEPENDS "${dir}/tests/*.cpp")
        set(test_definitions
            "TAVRIN_FIXTURES_DIR=\"${TAVRIN_FIXTURES_DIR}\""
            "TAVRIN_SOURCE_ROOT=\"${PROJECT_SOURCE_DIR}/\""
            "TAVRIN_TEST_DATA_DIR=\"${dir}/tests/data\""
            "TAVRIN_GUEST_DIR=\"${CMAKE_BINARY_DIR}/tests/guest\"")
        if(test_srcs)
            tavrin_test_headers(${name}_test_headers LINKS ${program_links} INCLUDES "${dir}/src" "${dir}/tests"
                                DEFINITIONS ${test_definitions})
        endif()
        foreach(t ${test_srcs})
            get_filename_component(stem ${t} NAME_WE)
            set(exe ${name}_${stem})
            add_executable(${exe} ${t})
            tavrin_test_program(${exe} ${name}_test_headers)
            target_include_directories(${exe} PRIVATE "${dir}/src" "${dir}/tests")
            target_link_libraries(${exe} PRIVATE ${program_links}
                                  tavrin_gtest_main Threads::Threads)
            target_compile_definitions(${exe} PRIVATE ${test_definitions})
            gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
        endforeach()
    endif()

    if(TAVRIN_BUILD_BENCH)
        file(GLOB bench_srcs CONFIGURE_DEPENDS "${dir}/bench/*.cpp")
        if(bench_srcs)
            add_executable(${name}_bench ${bench_srcs})
            target_link_libraries(${name}_bench PRIVATE ${program_links} benchmark::benchmark)
        endif()
        # A benchmark with a main of its own: bench/standalone/<stem>_bench.cpp.
        file(GLOB standalone_srcs CONFIGURE_DEPENDS "${dir}/bench/standalone/*.cpp")
        foreach(b ${standalone_srcs})
            get_filename_component(stem ${b} NAME_WE)
            add_executable(${name}_${stem} ${b})
            target_include_directories(${name}_${stem} PRIVATE "${dir}/src" "${dir}/tests")
            target_link_libraries(${name}_${stem} PRIVATE ${program_links} benchmark::benchmark)
        endforeach()
    endif()

    if(TAVRIN_BUILD_FUZZ)
        file(GLOB fuzz_srcs CONFIGURE_DEPENDS "${dir}/fuzz/*.cpp")
        foreach(f ${fuzz_srcs})
            get_filename_component(fname ${f} NAME_WE)
            add_executable(fuzz_${fname} ${f})
            target_link_libraries(fuzz_${fname} PRIVATE ${program_links})
            target_compile_options(fuzz_${fname} PRIVATE -fsanitize=fuzzer)
            target_link_options(fuzz_${fname} PRIVATE -fsanitize=fuzzer)
            set_property(GLOBAL APPEND PROPERTY TAVRIN_FUZZ_TARGETS fuzz_${fname})
        endforeach()
    endif()
endfunction()

# The core links what the project's libraries link from outside it, but a
# package found in one directory is a target only there: at the end of each
# library's directory its imported targets become visible everywhere.
function(tavrin_share_imported_targets)
    get_directory_property(imported IMPORTED_TARGETS)
    foreach(t ${imported})
        get_target_property(global ${t} IMPORTED_GLOBAL)
        if(NOT global)
            set_target_properties(${t} PROPERTIES IMPORTED_GLOBAL TRUE)
        endif()
    endforeach()
endfunction()

# tavrin_add_core(<target> <library>)
#
# The module a frontend loads: <library> and every project library it needs,
# whole, in one shared object. From static libraries it links the archive
# whole; from shared ones it takes their objects and links what they link
# outside the project.
function(tavrin_add_core target library)
    file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/${target}_library.cpp" "// The core is the front end's library, whole.\n")
    add_library(${target} SHARED "${CMAKE_CURRENT_BINARY_DIR}/${target}_library.cpp")
    if(NOT TAVRIN_SHARED_LIBS)
        target_link_libraries(${target} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${library}>")
        return()
    endif()
    set(pending ${library})
    set(seen "")
    set(outside "")
    while(pending)
        list(POP_FRONT pending item)
        if(item IN_LIST seen)
            continue()
        endif()
        list(APPEND seen ${item})
        if(NOT TARGET ${item})
            list(APPEND outside ${item})
            continue()
        endif()
        get_target_property(project_lib ${item} TAVRIN_PROJECT_LIBRARY)
        get_target_property(kind ${item} TYPE)
        if(project_lib)
            target_sources(${target} PRIVATE $<TARGET_OBJECTS:${item}>)
            get_target_property(deps ${item} LINK_LIBRARIES)
        elseif(kind STREQUAL "INTERFACE_LIBRARY")
            get_target_property(deps ${item} INTERFACE_LINK_LIBRARIES)
        else()
            # Imported and static libraries from outside the project's list.
            list(APPEND outside ${item})
            continue()
        endif()
        if(deps)
            list(APPEND pending ${deps})
        endif()
    endwhile()
    target_link_libraries(${target} PRIVATE ${outside})
endfunction()
