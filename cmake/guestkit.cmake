# Guest programs: small freestanding ARM programs the project builds from its
# own sources for the kernel and loader tests.
#
# tavrin_guest_program([NAME] <name>
#     SOURCES <.c/.S files...>
#     GENERATION first|second
#     EPOCVER <epoc6|epoc70|epoc7|epoc80|epoc81a|epoc91|epoc93fp1|epoc93fp2|epoc94|epoc95|epoc100>
#     UID3 <value>
#     [UID2 <value>] [THUMB] [SVC_TABLE <table>]
#     [CODE_BASE <address>] [DATA_BASE <address>]
#     [COMPRESSION none|deflate|bytepair]
#     [CAPS <capability bits 0-31>]
#     [EXPORTS <symbols...>]
#     [IMPORTS <dll=ordinal[,ordinal...]>...]
#     [DLL <entry symbol>])
#
# DLL makes a library: no start-up or exit code of the kit, the given
# entry point, and the UIDs and flags of a DLL.
#
# Builds <name>.elf (relocations kept) and <name>.e32 in the current binary
# folder and appends a line to guest_programs.txt there. Calls into the kernel
# go through svc_<handler>() stubs made from tests/fixtures/svc_numbers.csv:
# a handler the table lacks is an undefined symbol at link time.

set(TAVRIN_GUEST_KIT_DIR "${PROJECT_SOURCE_DIR}/tests/guest/kit")
set(TAVRIN_SVC_CSV "${PROJECT_SOURCE_DIR}/tests/fixtures/svc_numbers.csv")

find_program(TAVRIN_GUEST_CC arm-none-eabi-gcc)

function(tavrin_guest_svc_table out epocver)
    if(epocver MATCHES "^(epoc6|epoc70)$")
        set(t v6)
    elseif(epocver MATCHES "^(epoc7|epoc80)$")
        set(t v80)
    elseif(epocver STREQUAL "epoc81a")
        set(t v81a)
    elseif(epocver MATCHES "^(epoc91|epoc93fp1|epoc93fp2)$")
        set(t v93)
    elseif(epocver STREQUAL "epoc94")
        set(t v94)
    elseif(epocver MATCHES "^(epoc95|epoc100)$")
        set(t v10)
    else()
        message(FATAL_ERROR "tavrin_guest_program: no executive-call table for '${epocver}'")
    endif()
    set(${out} ${t} PARENT_SCOPE)
endfunction()

# Stubs and header of one table, made once per binary folder.
function(tavrin_guest_stubs table out_dir)
    set(s "${out_dir}/svc_${table}.S")
    set(h "${out_dir}/${table}/tk_svc.h")
    get_property(done GLOBAL PROPERTY TAVRIN_GUEST_STUBS_${table})
    if(NOT done)
        set_property(GLOBAL PROPERTY TAVRIN_GUEST_STUBS_${table} TRUE)
        add_custom_command(OUTPUT "${s}" "${h}"
            COMMAND ${CMAKE_COMMAND} -DCSV=${TAVRIN_SVC_CSV} -DTABLE=${table} -DOUT_S=${s} -DOUT_H=${h}
                    -P "${TAVRIN_GUEST_KIT_DIR}/gen_stubs.cmake"
            DEPENDS "${TAVRIN_SVC_CSV}" "${TAVRIN_GUEST_KIT_DIR}/gen_stubs.cmake"
            COMMENT "Executive-call stubs of table ${table}")
    endif()
endfunction()

# tavrin_guest_link(<elf> SCRIPT <linker script> FLAGS <compile flags...>
#     OBJECTS <objects...> [KEEP <symbols...>] [LINK_FLAGS <flags...>])
# Links guest objects as the kit's image writer wants them: relocations
# kept for the loader, unreferenced sections dropped except the symbols to
# keep (a library's exports), libgcc for what the compiler calls.
function(tavrin_guest_link elf)
    cmake_parse_arguments(L "" "SCRIPT" "FLAGS;OBJECTS;KEEP;LINK_FLAGS" ${ARGN})
    set(keep "")
    foreach(sym ${L_KEEP})
        list(APPEND keep "-Wl,--undefined=${sym}")
    endforeach()
    get_filename_component(stem "${elf}" NAME_WE)
    # Veneers the linker adds must not hold absolute addresses: no relocation
    # is kept for them, so they would break when the loader moves the code.
    add_custom_command(OUTPUT "${elf}"
        COMMAND ${TAVRIN_GUEST_CC} ${L_FLAGS} -T "${L_SCRIPT}" ${L_LINK_FLAGS}
                -Wl,--emit-relocs -Wl,--pic-veneer -Wl,--gc-sections -Wl,--build-id=none ${keep}
                ${L_OBJECTS} -lgcc -o "${elf}"
        DEPENDS ${L_OBJECTS} "${L_SCRIPT}"
        COMMENT "Guest ${stem}: linking")
endfunction()

function(tavrin_guest_program name)
    if(name STREQUAL "NAME")
        # tavrin_guest_program(NAME <name> ...)
        list(POP_FRONT ARGN name)
    endif()
    cmake_parse_arguments(G "THUMB" "GENERATION;EPOCVER;UID2;UID3;SVC_TABLE;CODE_BASE;DATA_BASE;COMPRESSION;CAPS;DLL"
                          "SOURCES;EXPORTS;IMPORTS" ${ARGN})
    if(NOT TAVRIN_GUEST_CC)
        message(STATUS "arm-none-eabi-gcc not found: guest program ${name} is not built")
        return()
    endif()
    if(NOT G_GENERATION MATCHES "^(first|second)$")
        message(FATAL_ERROR "tavrin_guest_program(${name}): GENERATION must be first or second")
    endif()
    if(NOT G_SOURCES OR NOT G_EPOCVER OR NOT G_UID3)
        message(FATAL_ERROR "tavrin_guest_program(${name}): SOURCES, EPOCVER and UID3 are required")
    endif()
    if(G_SVC_TABLE)
        set(table ${G_SVC_TABLE})
    else()
        tavrin_guest_svc_table(table ${G_EPOCVER})
    endif()
    if(G_GENERATION STREQUAL "first" AND NOT table MATCHES "^(v6|v80|v81a)$")
        message(FATAL_ERROR "tavrin_guest_program(${name}): table ${table} is not a first-generation table")
    endif()
    if(G_GENERATION STREQUAL "second" AND table MATCHES "^(v6|v80|v81a)$")
        message(FATAL_ERROR "tavrin_guest_program(${name}): table ${table} is not a second-generation table")
    endif()
    if(NOT G_UID2)
        set(G_UID2 0)
    endif()
    if(NOT G_CODE_BASE)
        set(G_CODE_BASE 0x00008000)
    endif()
    if(NOT G_DATA_BASE)
        set(G_DATA_BASE 0x00400000)
    endif()
    if(NOT G_COMPRESSION)
        set(G_COMPRESSION none)
    endif()

    set(out "${CMAKE_CURRENT_BINARY_DIR}")
    tavrin_guest_stubs(${table} "${out}")
    set(stubs "${out}/svc_${table}.S")

    set(flags -march=armv5te -mfloat-abi=soft -mthumb-interwork -ffreestanding -nostdlib -fno-builtin
        -ffunction-sections -fdata-sections -fno-pic -fno-exceptions -fno-unwind-tables
        -fno-asynchronous-unwind-tables -O2 -Wall -I${out}/${table} -I${TAVRIN_GUEST_KIT_DIR})
    if(G_THUMB)
        list(APPEND flags -mthumb)
    else()
        list(APPEND flags -marm)
    endif()

    set(objs "")
    set(kit_srcs "${TAVRIN_GUEST_KIT_DIR}/crt0.S" "${TAVRIN_GUEST_KIT_DIR}/exit_${G_GENERATION}.c")
    set(entry_flags "")
    if(G_DLL)
        set(kit_srcs "")
        set(entry_flags "-Wl,-e,${G_DLL}")
    endif()
    foreach(src IN LISTS kit_srcs G_SOURCES)
        get_filename_component(abs "${src}" ABSOLUTE)
        get_filename_component(stem "${src}" NAME_WE)
        get_filename_component(ext "${src}" EXT)
        set(obj "${out}/${name}.objs/${stem}${ext}.o")
        set(src_flags ${flags})
        if(abs MATCHES "/kit/")
            # Start-up and exit are ARM code whatever the program uses.
            list(REMOVE_ITEM src_flags -mthumb)
            list(APPEND src_flags -marm)
        endif()
        add_custom_command(OUTPUT "${obj}"
            COMMAND ${CMAKE_COMMAND} -E make_directory "${out}/${name}.objs"
            COMMAND ${TAVRIN_GUEST_CC} ${src_flags} -MMD -MF "${obj}.d" -c "${abs}" -o "${obj}"
            DEPENDS "${abs}" "${out}/${table}/tk_svc.h"
            # Headers and sources a program includes rebuild it too.
            DEPFILE "${obj}.d"
            COMMENT "Guest ${name}: ${stem}${ext}")
        list(APPEND objs "${obj}")
    endforeach()
    set(stub_obj "${out}/${name}.objs/svc_${table}.o")
    add_custom_command(OUTPUT "${stub_obj}"
        COMMAND ${CMAKE_COMMAND} -E make_directory "${out}/${name}.objs"
        COMMAND ${TAVRIN_GUEST_CC} -march=armv5te -mfloat-abi=soft -c "${stubs}" -o "${stub_obj}"
        DEPENDS "${stubs}"
        COMMENT "Guest ${name}: executive-call stubs")
    list(APPEND objs "${stub_obj}")

    set(elf "${out}/${name}.elf")
    tavrin_guest_link("${elf}" SCRIPT "${TAVRIN_GUEST_KIT_DIR}/guest.ld" FLAGS ${flags} OBJECTS ${objs}
        KEEP ${G_EXPORTS}
        LINK_FLAGS -Wl,--defsym=TK_CODE_BASE=${G_CODE_BASE} -Wl,--defsym=TK_DATA_BASE=${G_DATA_BASE} ${entry_flags})

    set(e32 "${out}/${name}.e32")
    if(G_GENERATION STREQUAL "first")
        set(uid1 0x1000007a)
        set(layout first)
    else()
        set(uid1 0x1000007a)
        set(layout second)
    endif()
    if(G_DLL)
        set(uid1 0x10000079)
    endif()
    set(args e32 --elf "${elf}" --out "${e32}" --layout ${layout} --uid1 ${uid1} --uid2 ${G_UID2}
        --uid3 ${G_UID3} --compression ${G_COMPRESSION})
    if(G_DLL)
        list(APPEND args --dll)
    endif()
    if(G_EXPORTS)
        string(REPLACE ";" "," ex "${G_EXPORTS}")
        list(APPEND args --exports ${ex})
    endif()
    foreach(imp ${G_IMPORTS})
        list(APPEND args --import ${imp})
    endforeach()
    if(G_CAPS)
        list(APPEND args --caps ${G_CAPS})
    endif()
    add_custom_command(OUTPUT "${e32}"
        COMMAND tavrin_guestkit ${args}
        DEPENDS "${elf}" tavrin_guestkit
        COMMENT "Guest ${name}: E32 image")
    add_custom_target(guest_${name} ALL DEPENDS "${e32}")
    set_property(GLOBAL APPEND PROPERTY TAVRIN_GUEST_PROGRAMS ${name})

    string(REPLACE ";" "," ex "${G_EXPORTS}")
    string(REPLACE ";" " " im "${G_IMPORTS}")
    string(REPLACE ";" "," link_objs "${objs}")
    if(G_THUMB)
        set(mode thumb)
    else()
        set(mode arm)
    endif()
    set_property(GLOBAL APPEND_STRING PROPERTY TAVRIN_GUEST_LIST
        "${name}|${elf}|${e32}|${G_GENERATION}|${G_EPOCVER}|${G_UID3}|${G_COMPRESSION}|${ex}|${im}|${mode}|${G_DATA_BASE}|${link_objs}|${G_DLL}\n")
endfunction()

# Writes the list of guest programs made so far (one line each:
# name|elf|e32|generation|epocver|uid3|compression|exports|imports|arm or thumb|data base|objects in link order
# |a library's entry point, empty for a program).
function(tavrin_guest_write_list file)
    get_property(text GLOBAL PROPERTY TAVRIN_GUEST_LIST)
    file(GENERATE OUTPUT "${file}" CONTENT "${text}")
endfunction()
