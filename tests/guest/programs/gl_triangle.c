/* Draws a yellow OpenGL ES 2.0 triangle on a dark blue window, through the
   exports of libegl.dll and libglesv2.dll: a window of the window server
   over the whole screen, an EGL window surface on it, an ES 2 context and a
   program of two shaders. FRAMES frames are drawn and swapped, the last
   of them on black, so that the host sees when they are through; one more
   on black, since a frontend that falls behind shows only the later of two
   frames; then one on dark blue, and the program idles until it is ended
   with its context current and its surface on the window: the screen keeps
   the triangle, and the core is unloaded with a live window surface. Each
   step goes to the debug print call as "gl NN: code"; a failing step ends
   the process with 100 times the step plus the negated code.
   A swap waits for the next 60 Hz tick of the guest's clock, so the 119
   swaps from the first to the first on black take more than 118 ticks of
   it, whatever the host's load: step 90 reports the milliseconds they took,
   and the last frame is red instead of dark blue when they took less. */
#include "step_report.h"
#include "ws_client.h"

#define FRAMES 120
#define GROUP_HANDLE 0xE0Au
#define WINDOW_HANDLE 0xE01u
/* 118 periods of 16,666 us, in the milliseconds of the tick counter. */
#define PACED_MS 1966u

/* The loader fills the import address table, which follows the code, in
   the order of the IMPORTS ordinals. */
extern const unsigned __text_end[];

enum {
    egl_bind_api, egl_choose_config, egl_create_context, egl_create_window_surface, egl_destroy_context,
    egl_destroy_surface, egl_get_display,
    egl_get_error, egl_initialize, egl_make_current, egl_swap_buffers,
    gl_attach_shader, gl_bind_attrib_location, gl_clear, gl_clear_color, gl_compile_shader, gl_create_program,
    gl_create_shader, gl_draw_arrays, gl_enable_vertex_attrib_array, gl_get_error, gl_link_program,
    gl_shader_source, gl_use_program, gl_vertex_attrib_pointer
};

typedef unsigned (*call0)(void);
typedef unsigned (*call1)(unsigned);
typedef unsigned (*call2)(unsigned, unsigned);
typedef unsigned (*call3)(unsigned, unsigned, unsigned);
typedef unsigned (*call4)(unsigned, unsigned, unsigned, unsigned);
typedef unsigned (*call5)(unsigned, unsigned, unsigned, unsigned, unsigned);
typedef void (*four_floats)(float, float, float, float);
typedef void (*attrib_pointer)(unsigned, int, unsigned, unsigned char, int, const void *);

#define CALL(n, kind) ((kind)__text_end[n])

static const char vertex_text[] = "attribute vec4 position;\n"
                                  "void main() { gl_Position = position; }\n";
static const char fragment_text[] = "precision mediump float;\n"
                                    "void main() { gl_FragColor = vec4(1.0, 1.0, 0.0, 1.0); }\n";
static const char *vertex_source = vertex_text;
static const char *fragment_source = fragment_text;
static const float corners[] = {-0.8f, -0.8f, 0.8f, -0.8f, 0.0f, 0.8f};
static const int config_attributes[] = {0x3033, 4, 0x3040, 4, 0x3038};  /* window, ES 2 */
static const int context_attributes[] = {0x3098, 2, 0x3038};            /* client version 2 */

/* What an RWindow is to EGL: its handle, then the address of the word that
   points at the session's buffer, whose third word is the session. */
static unsigned session_buffer[4];
static unsigned session_buffer_address;
static unsigned native_window[2];

static int version[2];
static struct ws_session ws;
static struct ws_drawing drawing;
static int step;
static int code;

static void report(int s, int c) { step_report("gl ", s, c); }

#define CHECK(ok) REPORTED_CHECK(ok)

static int run(void) {
    const int extent[4] = {0, 0, 240, 320};
    int ws_step = 0;
    code = ws_open_drawing(&ws, GROUP_HANDLE, WINDOW_HANDLE, extent, &drawing, report, &ws_step);
    step = ws_step;
    CHECK(code == 0);
    session_buffer[2] = ws.session;
    session_buffer_address = (unsigned)session_buffer;
    native_window[0] = (unsigned)drawing.window;
    native_window[1] = (unsigned)&session_buffer_address;

    const unsigned display = CALL(egl_get_display, call1)(0);
    code = (int)display;
    CHECK(display != 0);
    code = (int)CALL(egl_initialize, call3)(display, (unsigned)&version[0], (unsigned)&version[1]);
    CHECK(code == 1);
    code = (int)CALL(egl_bind_api, call1)(0x30A0);
    CHECK(code == 1);
    unsigned config = 0;
    int configs = 0;
    code = (int)CALL(egl_choose_config, call5)(display, (unsigned)config_attributes, (unsigned)&config, 1,
                                               (unsigned)&configs);
    CHECK(code == 1 && configs == 1);
    const unsigned surface =
        CALL(egl_create_window_surface, call4)(display, config, (unsigned)native_window, 0);
    code = surface ? 0 : (int)CALL(egl_get_error, call0)();
    CHECK(surface != 0);
    const unsigned context =
        CALL(egl_create_context, call4)(display, config, 0, (unsigned)context_attributes);
    code = context ? 0 : (int)CALL(egl_get_error, call0)();
    CHECK(context != 0);
    code = (int)CALL(egl_make_current, call4)(display, surface, surface, context);
    CHECK(code == 1);

    const unsigned vertex = CALL(gl_create_shader, call1)(0x8B31);
    const unsigned fragment = CALL(gl_create_shader, call1)(0x8B30);
    CALL(gl_shader_source, call4)(vertex, 1, (unsigned)&vertex_source, 0);
    CALL(gl_shader_source, call4)(fragment, 1, (unsigned)&fragment_source, 0);
    CALL(gl_compile_shader, call1)(vertex);
    CALL(gl_compile_shader, call1)(fragment);
    const unsigned program = CALL(gl_create_program, call0)();
    CALL(gl_attach_shader, call2)(program, vertex);
    CALL(gl_attach_shader, call2)(program, fragment);
    CALL(gl_bind_attrib_location, call3)(program, 0, (unsigned)"position");
    CALL(gl_link_program, call1)(program);
    CALL(gl_use_program, call1)(program);
    ((attrib_pointer)__text_end[gl_vertex_attrib_pointer])(0, 2, 0x1406, 0, 0, corners);
    CALL(gl_enable_vertex_attrib_array, call1)(0);
    code = -(int)CALL(gl_get_error, call0)();
    CHECK(code == 0);

    unsigned first_swap_ms = 0;
    unsigned black_swap_ms = 0;
    for (int frame = 0; frame < FRAMES + 2; ++frame) {
        const float blue = frame + 1 == FRAMES || frame == FRAMES ? 0.0f : 0.5f;
        const int last = frame == FRAMES + 1;
        const float red = last && black_swap_ms - first_swap_ms < PACED_MS ? 1.0f : 0.0f;
        ((four_floats)__text_end[gl_clear_color])(red, 0.0f, red > 0.0f ? 0.0f : blue, 1.0f);
        CALL(gl_clear, call1)(0x4000);
        CALL(gl_draw_arrays, call3)(4, 0, 3);
        code = (int)CALL(egl_swap_buffers, call2)(display, surface);
        if (code != 1)
            break;
        if (frame == 0)
            first_swap_ms = svc_ntick_count();
        else if (frame + 1 == FRAMES)
            black_swap_ms = svc_ntick_count();
    }
    CHECK(code == 1);
    report(90, (int)(black_swap_ms - first_swap_ms));
    code = -(int)CALL(gl_get_error, call0)();
    CHECK(code == 0);
    return 0;
}

int main(void) {
    const int result = run();
    if (result != 0)
        ws_exit(result);
    for (;;)
        ws_sleep(1000000);
}
