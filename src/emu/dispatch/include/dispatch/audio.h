#pragma once

// The guest's raw audio stream, clip player and tone player functions.

#include <dispatch/table.h>

namespace tavrin::dispatch {

void register_dsp_stream_functions(table_builder &rows);
void register_audio_player_functions(table_builder &rows);
void register_tone_player_functions(table_builder &rows);

} // namespace tavrin::dispatch
