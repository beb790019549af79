# Extra libraries of the ARM emitter's test programs: Unicorn runs the emitted
# routines; the assembler oracle is found at run time.
if(TAVRIN_BUILD_TESTS)
    pkg_check_modules(TAVRIN_ARMEMIT_UNICORN IMPORTED_TARGET unicorn)
    find_program(TAVRIN_ARM_AS arm-none-eabi-as)
    find_program(TAVRIN_ARM_OBJDUMP arm-none-eabi-objdump)
    find_program(TAVRIN_ARM_OBJCOPY arm-none-eabi-objcopy)
    foreach(t tavrin_common_armemitter_oracle_test)
        if(TARGET ${t})
            target_compile_definitions(${t} PRIVATE
                "TAVRIN_ARM_AS=\"${TAVRIN_ARM_AS}\""
                "TAVRIN_ARM_OBJDUMP=\"${TAVRIN_ARM_OBJDUMP}\""
                "TAVRIN_ARM_OBJCOPY=\"${TAVRIN_ARM_OBJCOPY}\"")
        endif()
    endforeach()
    foreach(t tavrin_common_armemitter_exec_test)
        if(TARGET ${t})
            target_compile_definitions(${t} PRIVATE
                "TAVRIN_ARM_AS=\"${TAVRIN_ARM_AS}\""
                "TAVRIN_ARM_OBJDUMP=\"${TAVRIN_ARM_OBJDUMP}\"")
            if(TARGET PkgConfig::TAVRIN_ARMEMIT_UNICORN)
                target_link_libraries(${t} PRIVATE PkgConfig::TAVRIN_ARMEMIT_UNICORN)
                target_compile_definitions(${t} PRIVATE TAVRIN_HAVE_UNICORN=1)
            endif()
        endif()
    endforeach()
endif()

# The code-block test counts the host memory calls: a program of its own
# stands in for them over a shared library, a static link wraps them.
if(TAVRIN_BUILD_TESTS AND TARGET tavrin_common_armemitter_codeblock_test AND TAVRIN_SHARED_LIBS)
    target_compile_definitions(tavrin_common_armemitter_codeblock_test PRIVATE TAVRIN_ARMEMIT_INTERPOSED=1)
    target_link_libraries(tavrin_common_armemitter_codeblock_test PRIVATE ${CMAKE_DL_LIBS})
elseif(TAVRIN_BUILD_TESTS AND TARGET tavrin_common_armemitter_codeblock_test)
    target_link_options(tavrin_common_armemitter_codeblock_test PRIVATE
        "LINKER:--wrap=_ZN6tavrin6common17change_protectionEPvmNS_4protE"
        "LINKER:--wrap=_ZN6tavrin6common8decommitEPvm"
        "LINKER:--wrap=_ZN6tavrin6common12unmap_memoryEPvm")
    target_compile_definitions(tavrin_common_armemitter_codeblock_test PRIVATE TAVRIN_ARMEMIT_WRAPPED=1)
endif()
