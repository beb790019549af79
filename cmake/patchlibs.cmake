# The core's patch libraries: guest DLLs of our own, compiled and linked for
# ARM with the test kit's cross compiler (cmake/guestkit.cmake) and written as
# E32 images by the kit's writer, and the .map files that say which exports of the phone's libraries
# they take over. Every file lands in ${TAVRIN_PATCH_DIR}, and the front end
# embeds each one under "patch/".
#
# tavrin_patch_dll(<name>
#     SOURCES <.c/.S files...>
#     EXPORTS <symbols...>          (in ordinal order, from 1)
#     UID3 <value>
#     [GENERATION first|second])    (second by default)
#   Builds ${TAVRIN_PATCH_DIR}/<name>.dll, e.g. mediaclientaudiostream_general.
#   Its sources compile against the support library (patch/support.h) and
#   link it; what it calls of the phone's user library it imports from
#   euser.dll by the ordinals of src/patch/support/euser_imports.txt. A
#   first-generation library (the phones before 9.0, the old ABI) is an image
#   of their layout and imports by the old ordinals of
#   src/patch/support/euser_imports_first.txt instead (patch/euser_first.h).
#
# tavrin_patch_map(<file.map>)
#   Copies the map into ${TAVRIN_PATCH_DIR}.
#
# The global property TAVRIN_PATCH_FILES lists "file name=path" of each.

include(guestkit)
if(NOT TAVRIN_GUEST_CC)
    message(FATAL_ERROR "arm-none-eabi-gcc was not found: the core's patch libraries are guest code built with it "
                        "(Debian package gcc-arm-none-eabi; make installs it)")
endif()

set(TAVRIN_PATCH_DIR "${CMAKE_BINARY_DIR}/patch")
set(TAVRIN_PATCH_SUPPORT_DIR "${PROJECT_SOURCE_DIR}/src/patch/support")
set(TAVRIN_PATCH_EUSER_LIST "${TAVRIN_PATCH_SUPPORT_DIR}/euser_imports.txt")
set(TAVRIN_PATCH_EUSER_LIST_FIRST "${TAVRIN_PATCH_SUPPORT_DIR}/euser_imports_first.txt")

# The euser ordinals of an import list (the second generation's unless
# another is given), in its order: the import address table follows that
# order.
function(tavrin_patch_euser_ordinals out)
    set(list "${TAVRIN_PATCH_EUSER_LIST}")
    if(ARGN)
        list(GET ARGN 0 list)
    endif()
    file(STRINGS "${list}" lines REGEX "^[a-z_0-9]+[ \t]+[0-9]+")
    set(ordinals "")
    foreach(line ${lines})
        string(REGEX REPLACE "^[a-z_0-9]+[ \t]+([0-9]+).*" "\\1" ordinal "${line}")
        list(APPEND ordinals ${ordinal})
    endforeach()
    set(${out} ${ordinals} PARENT_SCOPE)
endfunction()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${TAVRIN_PATCH_EUSER_LIST}"
             "${TAVRIN_PATCH_EUSER_LIST_FIRST}")

set(TAVRIN_PATCH_FLAGS -march=armv5te -marm -mfloat-abi=soft -mthumb-interwork -ffreestanding -nostdlib -fno-builtin
    -ffunction-sections -fdata-sections -fno-pic -fno-exceptions -fno-unwind-tables -fno-asynchronous-unwind-tables
    -fno-tree-loop-distribute-patterns -O2 -Wall -Wextra -I${TAVRIN_PATCH_SUPPORT_DIR}/include)

# One rule per source: the object, with the headers it reads as its
# dependencies.
function(tavrin_patch_objects out name)
    set(objs "")
    foreach(src ${ARGN})
        get_filename_component(abs "${src}" ABSOLUTE)
        get_filename_component(stem "${src}" NAME_WE)
        get_filename_component(ext "${src}" EXT)
        get_filename_component(parent "${abs}" DIRECTORY)
        get_filename_component(parent "${parent}" NAME)
        set(obj "${TAVRIN_PATCH_DIR}/${name}.objs/${parent}_${stem}${ext}.o")
        set(lang_flags "")
        if(ext MATCHES "^\\.(cpp|cc)$")
            set(lang_flags -fno-rtti -fno-threadsafe-statics)
        endif()
        add_custom_command(OUTPUT "${obj}"
            COMMAND ${CMAKE_COMMAND} -E make_directory "${TAVRIN_PATCH_DIR}/${name}.objs"
            COMMAND ${TAVRIN_GUEST_CC} ${TAVRIN_PATCH_FLAGS} ${lang_flags} -MMD -MF "${obj}.d" -c "${abs}" -o "${obj}"
            DEPENDS "${abs}"
            DEPFILE "${obj}.d"
            COMMENT "Patch library ${name}: ${parent}/${stem}${ext}")
        list(APPEND objs "${obj}")
    endforeach()
    set(${out} ${objs} PARENT_SCOPE)
endfunction()

# The support library's sources and the thunks into euser.dll, made once.
file(GLOB TAVRIN_PATCH_SUPPORT_SOURCES CONFIGURE_DEPENDS "${TAVRIN_PATCH_SUPPORT_DIR}/src/*.c"
     "${TAVRIN_PATCH_SUPPORT_DIR}/src/*.S")
set(TAVRIN_PATCH_THUNKS "${TAVRIN_PATCH_DIR}/support/euser_thunks.S")
set(TAVRIN_PATCH_THUNKS_FIRST "${TAVRIN_PATCH_DIR}/support/euser_thunks_first.S")
foreach(pair "${TAVRIN_PATCH_EUSER_LIST}|${TAVRIN_PATCH_THUNKS}"
             "${TAVRIN_PATCH_EUSER_LIST_FIRST}|${TAVRIN_PATCH_THUNKS_FIRST}")
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 list)
    list(GET pair 1 thunks)
    add_custom_command(OUTPUT "${thunks}"
        COMMAND ${CMAKE_COMMAND} -DLIST=${list} -DOUT=${thunks} -P "${TAVRIN_PATCH_SUPPORT_DIR}/gen_thunks.cmake"
        DEPENDS "${list}" "${TAVRIN_PATCH_SUPPORT_DIR}/gen_thunks.cmake"
        COMMENT "Patch libraries: calls into euser.dll")
endforeach()

function(tavrin_patch_dll name)
    cmake_parse_arguments(P "" "UID3;GENERATION" "SOURCES;EXPORTS" ${ARGN})
    if(NOT P_SOURCES OR NOT P_EXPORTS OR NOT P_UID3)
        message(FATAL_ERROR "tavrin_patch_dll(${name}): SOURCES, EXPORTS and UID3 are required")
    endif()
    # What a library of the other generation's support it does not call is
    # dropped at link time with the rest of what it does not use.
    if(P_GENERATION STREQUAL "first")
        set(layout first)
        set(list "${TAVRIN_PATCH_EUSER_LIST_FIRST}")
        set(thunks "${TAVRIN_PATCH_THUNKS_FIRST}")
    elseif(NOT P_GENERATION OR P_GENERATION STREQUAL "second")
        set(layout second)
        set(list "${TAVRIN_PATCH_EUSER_LIST}")
        set(thunks "${TAVRIN_PATCH_THUNKS}")
    else()
        message(FATAL_ERROR "tavrin_patch_dll(${name}): GENERATION must be first or second")
    endif()
    tavrin_patch_objects(objs ${name} ${P_SOURCES} ${TAVRIN_PATCH_SUPPORT_SOURCES} "${thunks}")

    set(elf "${TAVRIN_PATCH_DIR}/${name}.elf")
    tavrin_guest_link("${elf}" SCRIPT "${TAVRIN_PATCH_SUPPORT_DIR}/patch.ld" FLAGS ${TAVRIN_PATCH_FLAGS}
        OBJECTS ${objs} KEEP ${P_EXPORTS})

    tavrin_patch_euser_ordinals(ordinals "${list}")
    string(REPLACE ";" "," ordinals "${ordinals}")
    string(REPLACE ";" "," exports "${P_EXPORTS}")
    set(dll "${TAVRIN_PATCH_DIR}/${name}.dll")
    add_custom_command(OUTPUT "${dll}"
        COMMAND tavrin_guestkit e32 --elf "${elf}" --out "${dll}" --layout ${layout} --dll --uid1 0x10000079
                --uid2 0x1000008d --uid3 ${P_UID3} --exports ${exports} --import euser.dll=${ordinals}
        DEPENDS "${elf}" tavrin_guestkit "${list}"
        COMMENT "Patch library ${name}: E32 image")
    set_property(GLOBAL APPEND PROPERTY TAVRIN_PATCH_FILES "${name}.dll=${dll}")
endfunction()

function(tavrin_patch_map file)
    get_filename_component(abs "${file}" ABSOLUTE)
    get_filename_component(fname "${file}" NAME)
    set(out "${TAVRIN_PATCH_DIR}/${fname}")
    add_custom_command(OUTPUT "${out}"
        COMMAND ${CMAKE_COMMAND} -E copy "${abs}" "${out}"
        DEPENDS "${abs}"
        COMMENT "Patch map ${fname}")
    set_property(GLOBAL APPEND PROPERTY TAVRIN_PATCH_FILES "${fname}=${out}")
endfunction()

# After every tavrin_patch_dll and tavrin_patch_map: one target that makes
# them all.
function(tavrin_patch_files_target target)
    get_property(entries GLOBAL PROPERTY TAVRIN_PATCH_FILES)
    set(outs "")
    foreach(entry ${entries})
        string(REGEX REPLACE "^[^=]*=" "" path "${entry}")
        list(APPEND outs "${path}")
    endforeach()
    add_custom_target(${target} ALL DEPENDS ${outs})
endfunction()
