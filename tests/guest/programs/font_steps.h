/* The font steps the kit's font clients share (font_steps.c). */
#pragma once

/* Steps 1 to 18, each reported as "<head>NN: code"; *server_id gets the
   font's id for the window server. 0 when every step passed, else 100 times
   the failing step plus the negated code. */
int font_steps_read(const char *head, unsigned *server_id);
