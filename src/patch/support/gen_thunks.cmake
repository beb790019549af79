# cmake -DLIST=euser_imports.txt -DOUT=euser_thunks.S -P gen_thunks.cmake
#
# One ARM thunk per line of the list: euser_<name> jumps through its slot of
# the import address table, which the image writer puts right after the
# code (__text_end) in the order of the list.
cmake_minimum_required(VERSION 3.25)
file(STRINGS "${LIST}" lines REGEX "^[a-z_0-9]+[ \t]+[0-9]+")
set(asm "@ Generated from euser_imports.txt: calls into euser.dll.\n    .syntax unified\n    .arm\n")
set(index 0)
foreach(line ${lines})
    string(REGEX REPLACE "^([a-z_0-9]+)[ \t]+[0-9]+.*" "\\1" name "${line}")
    math(EXPR offset "${index} * 4")
    string(APPEND asm "\n    .section .text.euser_${name}, \"ax\", %progbits\n    .global euser_${name}\n"
                      "    .type euser_${name}, %function\n    .p2align 2\neuser_${name}:\n"
                      "    ldr     ip, 1f\n    ldr     pc, [ip, #${offset}]\n1:  .word   __text_end\n"
                      "    .size euser_${name}, . - euser_${name}\n")
    math(EXPR index "${index} + 1")
endforeach()
set(old "")
if(EXISTS "${OUT}")
    file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL asm)
    file(WRITE "${OUT}" "${asm}")
endif()
