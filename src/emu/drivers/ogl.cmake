# The OpenGL backend: a GL function table generated at build time by glad 2
# (OpenGL 3.3 core merged with OpenGL ES 2/3, debug form so that every call
# runs a post-call hook), EGL for the headless test context, and the built-in
# shader files.

find_program(TAVRIN_GLAD_EXECUTABLE glad REQUIRED)
pkg_check_modules(EGL REQUIRED IMPORTED_TARGET egl)

set(tavrin_glad_dir "${CMAKE_CURRENT_BINARY_DIR}/glad")
set(tavrin_glad_extensions
    GL_ARB_draw_elements_base_vertex
    GL_EXT_texture_filter_anisotropic
    GL_ARB_ES2_compatibility
    GL_ARB_ES3_compatibility
    GL_ARB_ES3_1_compatibility
    GL_IMG_texture_compression_pvrtc)
list(JOIN tavrin_glad_extensions "," tavrin_glad_extension_list)

add_custom_command(
    OUTPUT "${tavrin_glad_dir}/include/glad/gl.h" "${tavrin_glad_dir}/src/gl.c"
           "${tavrin_glad_dir}/include/KHR/khrplatform.h"
    COMMAND "${TAVRIN_GLAD_EXECUTABLE}" --quiet --reproducible
            --api "gl:core=3.3,gles2=3.0" --extensions "${tavrin_glad_extension_list}"
            --merge --out-path "${tavrin_glad_dir}" c --debug
    COMMENT "Generating the GL function table"
    VERBATIM)

add_library(tavrin_glad STATIC "${tavrin_glad_dir}/src/gl.c" "${tavrin_glad_dir}/include/glad/gl.h")
target_include_directories(tavrin_glad PUBLIC "${tavrin_glad_dir}/include")
target_link_libraries(tavrin_glad PUBLIC ${CMAKE_DL_LIBS})
# Generated code: its warnings are not ours.
target_compile_options(tavrin_glad PRIVATE -w)

target_link_libraries(tavrin_drivers PUBLIC tavrin_glad)
include("${CMAKE_CURRENT_SOURCE_DIR}/upscale.cmake")
target_compile_definitions(tavrin_drivers PRIVATE
    "TAVRIN_BUILTIN_SHADER_DIR=\"${CMAKE_CURRENT_SOURCE_DIR}/resources/shaders\"")

if(TARGET tavrin_drivers_test_support)
    target_link_libraries(tavrin_drivers_test_support PUBLIC PkgConfig::EGL tavrin_glad)
    target_compile_definitions(tavrin_drivers_test_support PUBLIC
        "TAVRIN_BUILTIN_SHADER_DIR=\"${CMAKE_CURRENT_SOURCE_DIR}/resources/shaders\""
        "TAVRIN_OGL_TEST_SCRIPTS_DIR=\"${CMAKE_CURRENT_SOURCE_DIR}/tests/support\""
        "TAVRIN_UPSCALE_FILTER_DIR=\"${tavrin_upscale_dir}\"")
endif()

if(TARGET tavrin_drivers_test_support)
    # The driver harness reaches the backend's own headers.
    target_include_directories(tavrin_drivers_test_support PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/src")
endif()

# The test support code reports through GoogleTest.
if(TARGET tavrin_drivers_test_support AND TARGET tavrin_gtest)
    target_link_libraries(tavrin_drivers_test_support PUBLIC tavrin_gtest)
endif()

# The backend's benchmarks: a program of their own (the directory's bench
# program has its own main).
if(TAVRIN_BUILD_BENCH AND TARGET tavrin_drivers_test_support)
    add_executable(tavrin_drivers_ogl_bench "${CMAKE_CURRENT_SOURCE_DIR}/tests/support/ogl_bench.cc")
    target_include_directories(tavrin_drivers_ogl_bench PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src"
        "${CMAKE_CURRENT_SOURCE_DIR}/tests")
    target_link_libraries(tavrin_drivers_ogl_bench PRIVATE tavrin_drivers tavrin_drivers_test_support
        benchmark::benchmark)
endif()
