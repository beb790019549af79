#include <dispatch/table.h>

#include <dispatch/audio.h>
#include <dispatch/camera.h>
#include <dispatch/image_decode.h>
#include <dispatch/screen_post.h>
#include <dispatch/text_input.h>
#include <dispatch/tls.h>
#include <dispatch/vg.h>

#include "libraries/egl/egl_entries.h"
#include "libraries/gles1/gles1_entries.h"
#include "libraries/gles2/gles2_entries.h"
#include "libraries/gles_shared/gles_entry.h"
#include "video/video_player.h"

namespace tavrin::dispatch {

void build_dispatch_table(table_builder &rows) {
    // The services first: a row registered here wins over its stand-in.
    register_system_library_functions(rows);
    register_screen_post_functions(rows);
    register_image_decode_functions(rows);
    register_text_input_functions(rows);
    register_tls_functions(rows);
    register_gles_shared_functions(rows);
    register_gles1_functions(rows);
    register_gles2_functions(rows);
    register_vg_functions(rows);
    register_dsp_stream_functions(rows);
    register_audio_player_functions(rows);
    register_tone_player_functions(rows);
    register_egl_functions(rows);
    register_video_functions(rows);
    register_camera_functions(rows);
    // Further services add their registration call here.

    register_stand_in_functions(rows);
}

const dispatch_table &dispatch_funcs() {
    static const dispatch_table table = [] {
        table_builder rows;
        build_dispatch_table(rows);
        return rows.take();
    }();
    return table;
}

} // namespace tavrin::dispatch
