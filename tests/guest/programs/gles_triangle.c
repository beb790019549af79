/* Draws a triangle with vertex colours through the OpenGL ES 1.1 exports of
   libgles_cm.dll, then returns the pending GL error as its exit reason. */
#include "tk_svc.h"

/* The loader fills the import address table, which follows the code, in
   the order of the IMPORTS ordinals. */
extern const unsigned __text_end[];

enum { gl_clear_color, gl_clear, gl_vertex_pointer, gl_color_pointer, gl_enable_client_state, gl_draw_arrays,
       gl_get_error };

typedef void (*four_floats)(float, float, float, float);
typedef void (*one_word)(unsigned);
typedef void (*pointer_call)(int, unsigned, int, const void *);
typedef void (*draw_call)(unsigned, int, int);
typedef unsigned (*error_call)(void);

static const float positions[] = {-0.9f, -0.9f, 0.8f, -0.7f, -0.5f, 0.85f};
static const unsigned char colours[] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 128};
int vertices = 3;

int main(void) {
    ((four_floats)__text_end[gl_clear_color])(0.1f, 0.2f, 0.3f, 1.0f);
    ((one_word)__text_end[gl_clear])(0x4000);
    ((pointer_call)__text_end[gl_vertex_pointer])(2, 0x1406, 0, positions);
    ((pointer_call)__text_end[gl_color_pointer])(4, 0x1401, 0, colours);
    ((one_word)__text_end[gl_enable_client_state])(0x8074);
    ((one_word)__text_end[gl_enable_client_state])(0x8076);
    ((draw_call)__text_end[gl_draw_arrays])(4, 0, vertices);
    return (int)((error_call)__text_end[gl_get_error])();
}
