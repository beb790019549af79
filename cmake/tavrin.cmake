# tavrin_add_library(<name> [DEPS <targets...>] [PRIVATE_DEPS <targets...>]
#                    [TEST_DEPS <targets...>])
#
# Builds the static library of the current source directory from every
# src/**/*.cpp, exports include/, and makes one GoogleTest program from
# tests/*.cpp (tests/support/ is left to the directory's own CMakeLists).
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

    if(TAVRIN_BUILD_TESTS)
        file(GLOB test_srcs CONFIGURE_DEPENDS "${dir}/tests/*.cpp")
        if(test_srcs)
            add_executable(${name}_tests ${test_srcs})
            target_include_directories(${name}_tests PRIVATE "${dir}/src" "${dir}/tests")
            target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS}
                                  GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
            target_compile_definitions(${name}_tests PRIVATE
                "TAVRIN_FIXTURES_DIR=\"${PROJECT_SOURCE_DIR}/../shared/fixtures\""
                "TAVRIN_SOURCE_ROOT=\"${PROJECT_SOURCE_DIR}/\"")
            gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60
                                 PROPERTIES TIMEOUT 300)
        endif()
    endif()

    if(TAVRIN_BUILD_BENCH)
        file(GLOB bench_srcs CONFIGURE_DEPENDS "${dir}/bench/*.cpp")
        if(bench_srcs)
            add_executable(${name}_bench ${bench_srcs})
            target_link_libraries(${name}_bench PRIVATE ${name} ${ARG_TEST_DEPS} benchmark::benchmark)
        endif()
    endif()

    if(TAVRIN_BUILD_FUZZ)
        file(GLOB fuzz_srcs CONFIGURE_DEPENDS "${dir}/fuzz/*.cpp")
        foreach(f ${fuzz_srcs})
            get_filename_component(fname ${f} NAME_WE)
            add_executable(fuzz_${fname} ${f})
            target_link_libraries(fuzz_${fname} PRIVATE ${name} ${ARG_TEST_DEPS})
            target_compile_options(fuzz_${fname} PRIVATE -fsanitize=fuzzer)
            target_link_options(fuzz_${fname} PRIVATE -fsanitize=fuzzer)
            set_property(GLOBAL APPEND PROPERTY TAVRIN_FUZZ_TARGETS fuzz_${fname})
        endforeach()
    endif()
endfunction()
