/* Guest programs: code at TK_CODE_BASE, initialised data and BSS at
   TK_DATA_BASE. Everything the code section holds (text, constants, glue)
   goes to .text so the image writer sees one code, one data section. */
ENTRY(_start)

SECTIONS
{
    . = TK_CODE_BASE;
    .text : {
        KEEP(*(.tk.entry))
        *(.text .text.* .glue_7 .glue_7t .vfp11_veneer .v4_bx)
        *(.rodata .rodata.* .constdata)
        . = ALIGN(4);
        /* The image writer puts the import address table here. */
        __text_end = .;
    }
    . = TK_DATA_BASE;
    .data : {
        *(.data .data.*)
        . = ALIGN(4);
    }
    .bss (NOLOAD) : {
        __bss_start = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(4);
        __bss_end = .;
    }
    /DISCARD/ : {
        *(.ARM.exidx* .ARM.extab* .comment .note* .ARM.attributes)
    }
}
