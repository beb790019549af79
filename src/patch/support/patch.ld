/* Patch libraries: one code section, run from a chunk that every process
   shares. Text, constants and vtables all go to .text; there is no writable
   data, since nothing gives a patch library data of its own in each
   process: its state lives in what it allocates on the caller's heap. */
ENTRY(tp_dll_entry)

SECTIONS
{
    . = 0x00008000;
    .text : {
        *(.text .text.* .glue_7 .glue_7t .vfp11_veneer .v4_bx)
        *(.rodata .rodata.* .constdata)
        . = ALIGN(4);
        /* The image writer puts the import address table here. */
        __text_end = .;
    }
    .data : { *(.data .data.*) }
    .bss (NOLOAD) : { *(.bss .bss.* COMMON) }
    /DISCARD/ : {
        *(.ARM.exidx* .ARM.extab* .comment .note* .ARM.attributes)
    }
}
ASSERT(SIZEOF(.data) == 0 && SIZEOF(.bss) == 0, "a patch library has no writable data")
