# Test code keeps line tables only: backtraces still name file and line, and
# the hundreds of test objects compile in about half the time and a quarter
# of the space. Sanitizer builds link without debug sections, so their test
# objects keep none.
function(tavrin_test_debug_info target)
    if(NOT TAVRIN_SANITIZE)
        target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-g1>)
    endif()
endfunction()

# tavrin_add_library(<name> [DEPS <targets...>] [PRIVATE_DEPS <targets...>]
#                    [TEST_DEPS <targets...>])
#
# Builds the static library of the current source directory from every
# src/**/*.cpp, exports include/, and makes one GoogleTest program of each
# tests/*.cpp; tests/support/** becomes a support library those link.
# Benchmarks in bench/*.cpp and fuzz targets in fuzz/*.cpp are added when
# those builds are switched on.
function(tavrin_add_library name)
    cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
    set(dir "${CMAKE_CURRENT_SOURCE_DIR}")
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${dir}/src/*.cpp" "${dir}/src/*.c")
    add_library(${name} STATIC ${srcs})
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
        add_library(${support_lib} STATIC ${support_srcs})
        target_include_directories(${support_lib} PUBLIC "${dir}/tests")
        target_link_libraries(${support_lib} PUBLIC ${name} ${ARG_TEST_DEPS})
        tavrin_test_debug_info(${support_lib})
    endif()

    if(TAVRIN_BUILD_TESTS)
        file(GLOB test_srcs CONFIGURE_DEPENDS "${dir}/tests/*.cpp")
        foreach(t ${test_srcs})
            get_filename_component(stem ${t} NAME_WE)
            set(exe ${name}_${stem})
            add_executable(${exe} ${t})
            tavrin_test_debug_info(${exe})
            target_include_directories(${exe} PRIVATE "${dir}/src" "${dir}/tests")
            target_link_libraries(${exe} PRIVATE ${name} ${support_lib} ${ARG_TEST_DEPS}
                                  GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
            target_compile_definitions(${exe} PRIVATE
                "TAVRIN_FIXTURES_DIR=\"${TAVRIN_FIXTURES_DIR}\""
                "TAVRIN_SOURCE_ROOT=\"${PROJECT_SOURCE_DIR}/\""
                "TAVRIN_TEST_DATA_DIR=\"${dir}/tests/data\""
                "TAVRIN_GUEST_DIR=\"${CMAKE_BINARY_DIR}/tests/guest\"")
            gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
        endforeach()
    endif()

    if(TAVRIN_BUILD_BENCH)
        file(GLOB bench_srcs CONFIGURE_DEPENDS "${dir}/bench/*.cpp")
        if(bench_srcs)
            add_executable(${name}_bench ${bench_srcs})
            target_link_libraries(${name}_bench PRIVATE ${name} ${support_lib} ${ARG_TEST_DEPS} benchmark::benchmark)
        endif()
        # A benchmark with a main of its own: bench/standalone/<stem>_bench.cpp.
        file(GLOB standalone_srcs CONFIGURE_DEPENDS "${dir}/bench/standalone/*.cpp")
        foreach(b ${standalone_srcs})
            get_filename_component(stem ${b} NAME_WE)
            add_executable(${name}_${stem} ${b})
            target_include_directories(${name}_${stem} PRIVATE "${dir}/src" "${dir}/tests")
            target_link_libraries(${name}_${stem} PRIVATE ${name} ${support_lib} ${ARG_TEST_DEPS} benchmark::benchmark)
        endforeach()
    endif()

    if(TAVRIN_BUILD_FUZZ)
        file(GLOB fuzz_srcs CONFIGURE_DEPENDS "${dir}/fuzz/*.cpp")
        foreach(f ${fuzz_srcs})
            get_filename_component(fname ${f} NAME_WE)
            add_executable(fuzz_${fname} ${f})
            target_link_libraries(fuzz_${fname} PRIVATE ${name} ${support_lib} ${ARG_TEST_DEPS})
            target_compile_options(fuzz_${fname} PRIVATE -fsanitize=fuzzer)
            target_link_options(fuzz_${fname} PRIVATE -fsanitize=fuzzer)
            set_property(GLOBAL APPEND PROPERTY TAVRIN_FUZZ_TARGETS fuzz_${fname})
        endforeach()
    endif()
endfunction()
