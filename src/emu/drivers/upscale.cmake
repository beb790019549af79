# The upscale filters the front end ships, written at configure time: each
# is the shared prelude, its variant's defines and its family's body, so a
# family's code lives once. The list is in the order of the front end's
# table of built-in files; TAVRIN_UPSCALE_FILTERS holds "name=file" pairs.
set(tavrin_upscale_source "${CMAKE_CURRENT_SOURCE_DIR}/resources/upscale")
set(tavrin_upscale_dir "${CMAKE_BINARY_DIR}/resources/upscale")
set_property(GLOBAL PROPERTY TAVRIN_UPSCALE_FILTERS "")
set_property(GLOBAL PROPERTY TAVRIN_UPSCALE_FILTER_DIR "${tavrin_upscale_dir}")

function(tavrin_upscale_filter name family)
    file(READ "${tavrin_upscale_source}/common.glsl" prelude)
    file(READ "${tavrin_upscale_source}/${family}.glsl" body)
    set(text "// ${name}: the ${family} filter, made at build time.\n")
    foreach(define ${ARGN})
        string(APPEND text "#define ${define}\n")
    endforeach()
    string(APPEND text "\n${prelude}${body}")
    set(out "${tavrin_upscale_dir}/${name}.frag")
    file(WRITE "${out}.tmp" "${text}")
    file(COPY_FILE "${out}.tmp" "${out}" ONLY_IF_DIFFERENT)
    file(REMOVE "${out}.tmp")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
        "${tavrin_upscale_source}/common.glsl" "${tavrin_upscale_source}/${family}.glsl")
    set_property(GLOBAL APPEND PROPERTY TAVRIN_UPSCALE_FILTERS "${name}=${out}")
endfunction()

# The xBR scalers by level and by how soft their edges are; the hq-style one.
tavrin_upscale_filter(2xBR xbr "XBR_LEVEL 1" "XBR_SOFTNESS 0.25")
tavrin_upscale_filter(4xBR xbr "XBR_LEVEL 1" "XBR_SOFTNESS 0.6")
tavrin_upscale_filter(4xhq hq)
tavrin_upscale_filter(5xBR-lv2 xbr "XBR_LEVEL 2" "XBR_SOFTNESS 1.0")
tavrin_upscale_filter(5xBR xbr "XBR_LEVEL 1" "XBR_SOFTNESS 1.0")
# CRT screens: sharp scan lines; a shadow mask with glow, and its television
# form.
tavrin_upscale_filter(CRT-Sharpline scanlines "SCAN_DARK 0.45" "SCAN_BEAM 0" "SCAN_SHARP 3.0" "SCAN_MASK 0"
    "SCAN_GLOW 0.0" "SCAN_TV 0")
tavrin_upscale_filter(CRT-Maskglow-TV scanlines "SCAN_DARK 0.6" "SCAN_BEAM 1" "SCAN_SHARP 1.0" "SCAN_MASK 2"
    "SCAN_GLOW 0.3" "SCAN_TV 1")
tavrin_upscale_filter(CRT-Maskglow scanlines "SCAN_DARK 0.55" "SCAN_BEAM 0" "SCAN_SHARP 2.0" "SCAN_MASK 1"
    "SCAN_GLOW 0.2" "SCAN_TV 0")
tavrin_upscale_filter(aacolor aacolor)
# Dot matrices: glowing dots, a cheap form, and the cheap form in a
# handheld's colours.
tavrin_upscale_filter(dot dots "DOT_SPREAD 1" "DOT_PSP 0")
tavrin_upscale_filter(dot_mobile dots "DOT_SPREAD 0" "DOT_PSP 0")
tavrin_upscale_filter(dotpsp_color_mobile dots "DOT_SPREAD 0" "DOT_PSP 1")
tavrin_upscale_filter(fxaa fxaa)
tavrin_upscale_filter(grayscale grayscale)
tavrin_upscale_filter(inversecolors inversecolors)
tavrin_upscale_filter(natural natural)
# Plain scan lines, and the emulated beam whose bright lines widen.
tavrin_upscale_filter(scanline-emu scanlines "SCAN_DARK 0.4" "SCAN_BEAM 1" "SCAN_SHARP 1.5" "SCAN_MASK 0"
    "SCAN_GLOW 0.0" "SCAN_TV 0")
tavrin_upscale_filter(scanline scanlines "SCAN_DARK 0.5" "SCAN_BEAM 0" "SCAN_SHARP 1.0" "SCAN_MASK 0"
    "SCAN_GLOW 0.0" "SCAN_TV 0")
tavrin_upscale_filter(sharpen sharpen)
# LCD grids, soft and cheap.
tavrin_upscale_filter(zfast_lcd lcd "LCD_CHEAP 0")
tavrin_upscale_filter(zfast_lcd_mobile lcd "LCD_CHEAP 1")
