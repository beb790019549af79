/*
 * Fills a table builder with call numbers and the host functions that answer them, where the type
 * of each function spells out the arguments and the result of the call. No call is implemented
 * here: the caller supplies two class templates, and the body instantiates them per signature and
 * hands the address of their call member to rows.add. Device gets the number as a template
 * argument, so each of its rows is a distinct type. Graphics does not, so rows of equal signature
 * share one function. Numbers rise strictly from the first row to the last, with gaps, and none
 * occurs twice.
 */
#pragma once

// Every row of the table with the argument list guest code calls it with,
// over stand-in host functions: Device<number, R, Args...>::call for the
// rows below 0x1100, Graphics<R, Args...>::call for the named ones. A
// service registers its own rows first, and they win.

#include <dispatch/table.h>

#include <bridge/guest_view.h>
#include <bridge/ptr.h>

namespace tavrin::dispatch {

// Both parameters are templates, not types, because the body has to pick the arguments row by row.
// In Device the order is number, result, then parameters; in Graphics it is result, then
// parameters, so the first type in a row is not an argument. Whatever is passed in must offer a
// call member that rows.add accepts for each signature below. An explicit specialisation matches
// on the exact list: if one parameter here changes from u32 to s32, the specialisation for the old
// list is silently no longer chosen.
template <template <u32, typename, typename...> class Device, template <typename, typename...> class Graphics>
void add_stand_in_rows(table_builder &rows) {
    // The number is written twice in a Device row, once as the key given to rows.add and once as
    // the template argument. The compiler does not tie the two together, so a copied row needs
    // both edited; otherwise one number would lead to the function instantiated for another. These
    // rows pass no name to rows.add, which leaves the trailing comment as the only place where the
    // name appears. Each Device row also has u32 as its first parameter, ahead of the arguments
    // particular to the call; the Graphics rows have no such common leading word.
    rows.add(0x0001, &Device<0x0001, void, u32, u32, u32, hle::guest_view<>>::call); // update_screen
    rows.add(0x0002, &Device<0x0002, void, u32, hle::guest_view<>>::call); // fast_blit
    // This row returns s32 while the cancel row after it returns void, although their parameters
    // differ only in sign and order. The result type belongs to the signature just as the
    // parameters do: with void there is no value for the host function to hand back, so a status
    // can't be added later without changing the row.
    rows.add(0x0003, &Device<0x0003, s32, u32, s32, ptr<void>>::call); // wait_vsync
    rows.add(0x0004, &Device<0x0004, void, u32, s32, ptr<void>>::call); // cancel_wait_vsync
    rows.add(0x0005, &Device<0x0005, void, u32, s32, hle::guest_view<>, s32, s32, s32, hle::guest_view<>>::call); // flexible_post
    rows.add(0x0006, &Device<0x0006, s32, u32, u32, s32>::call); // get_screen_buffer_byte_width
    // Here ptr<void> is the result, and the eaudio_player_ rows that follow take a ptr<void>
    // straight after the leading u32. guest_view<> is used for parameters only and is never a
    // result in this table. The two are different types to the compiler, so exchanging one for the
    // other selects another instantiation even where both would carry an address.
    rows.add(0x0020, &Device<0x0020, ptr<void>, u32, u32>::call); // eaudio_player_inst
    rows.add(0x0021, &Device<0x0021, s32, u32, ptr<void>, ptr<void>>::call); // eaudio_player_notify_any_done
    rows.add(0x0022, &Device<0x0022, s32, u32, ptr<void>, hle::guest_view<>, u32, hle::guest_view<>>::call); // eaudio_player_supply_url
    rows.add(0x0023, &Device<0x0023, s32, u32, ptr<void>, hle::guest_view<>, hle::guest_view<>>::call); // eaudio_player_supply_buffer
    rows.add(0x0024, &Device<0x0024, s32, u32, ptr<void>, s32>::call); // eaudio_player_set_volume
    rows.add(0x0025, &Device<0x0025, s32, u32, ptr<void>>::call); // eaudio_player_get_volume
    rows.add(0x0026, &Device<0x0026, s32, u32, ptr<void>>::call); // eaudio_player_max_volume
    rows.add(0x0027, &Device<0x0027, s32, u32, ptr<void>>::call); // eaudio_player_play
    rows.add(0x0028, &Device<0x0028, s32, u32, ptr<void>>::call); // eaudio_player_stop
    rows.add(0x0029, &Device<0x0029, s32, u32, ptr<void>>::call); // eaudio_player_pause
    rows.add(0x002A, &Device<0x002A, s32, u32, ptr<void>>::call); // eaudio_player_cancel_notify_done
    rows.add(0x002B, &Device<0x002B, s32, u32, ptr<void>, hle::guest_view<>>::call); // eaudio_player_get_position
    // The one 64-bit parameter in the table, passed by value, while the get_position row above
    // takes a guest_view<> instead. Narrowing it to u32 would cut off the upper half:
    // 5,000,000,000 would arrive as 705,032,704, which is the value less 2^32.
    rows.add(0x002C, &Device<0x002C, s32, u32, ptr<void>, u64>::call); // eaudio_player_set_position
    // The number steps from 0x002C to 0x002E. Several such gaps follow, so a number must never be
    // worked out from a row's position or from its neighbour plus one; take it from the row
    // itself.
    rows.add(0x002E, &Device<0x002E, s32, u32, ptr<void>, s32>::call); // eaudio_player_set_balance
    rows.add(0x002F, &Device<0x002F, s32, u32, ptr<void>>::call); // eaudio_player_get_balance
    rows.add(0x0030, &Device<0x0030, s32, u32, ptr<void>, s32, u32, s32>::call); // eaudio_player_set_repeats
    rows.add(0x0031, &Device<0x0031, s32, u32, ptr<void>>::call); // eaudio_player_destroy
    rows.add(0x0032, &Device<0x0032, s32, u32, ptr<void>>::call); // eaudio_player_get_dest_sample_rate
    rows.add(0x0033, &Device<0x0033, s32, u32, ptr<void>, s32>::call); // eaudio_player_set_dest_sample_rate
    rows.add(0x0034, &Device<0x0034, s32, u32, ptr<void>>::call); // eaudio_player_get_dest_channel_count
    rows.add(0x0035, &Device<0x0035, s32, u32, ptr<void>, s32>::call); // eaudio_player_set_dest_channel_count
    rows.add(0x0036, &Device<0x0036, s32, u32, ptr<void>, u32>::call); // eaudio_player_set_dest_encoding
    rows.add(0x0037, &Device<0x0037, s32, u32, ptr<void>, hle::guest_view<>>::call); // eaudio_player_get_dest_encoding
    rows.add(0x0038, &Device<0x0038, s32, u32, ptr<void>, u32>::call); // eaudio_player_set_dest_container_format
    rows.add(0x0039, &Device<0x0039, s32, u32, ptr<void>, hle::guest_view<>, u32>::call); // eaudio_player_record
    rows.add(0x003A, &Device<0x003A, s32, u32, ptr<void>, hle::guest_view<>, u32>::call); // eaudio_player_open_record_clip
    rows.add(0x003B, &Device<0x003B, s32, u32, ptr<void>>::call); // eaudio_player_get_dest_bit_rate
    rows.add(0x003C, &Device<0x003C, s32, u32, ptr<void>, u32>::call); // eaudio_player_set_dest_bit_rate
    rows.add(0x003D, &Device<0x003D, s32, u32, ptr<void>, s32, hle::guest_view<>, s32>::call); // eaudio_player_get_supported_dest_values
    // Like 0x004A further down, this row returns a ptr<void> and takes only the leading u32 and
    // one guest_view<>. The two differ in nothing but the number, yet remain separate types under
    // Device, so a specialisation written for one does not serve the other.
    rows.add(0x0040, &Device<0x0040, ptr<void>, u32, hle::guest_view<>>::call); // eaudio_dsp_out_stream_create
    rows.add(0x0041, &Device<0x0041, s32, u32, ptr<void>, hle::guest_view<>, u32>::call); // eaudio_dsp_out_stream_write
    rows.add(0x0042, &Device<0x0042, s32, u32, ptr<void>, u32, u32>::call); // eaudio_dsp_stream_set_properties
    rows.add(0x0043, &Device<0x0043, s32, u32, ptr<void>>::call); // eaudio_dsp_stream_start
    rows.add(0x0044, &Device<0x0044, s32, u32, ptr<void>>::call); // eaudio_dsp_stream_stop
    rows.add(0x0046, &Device<0x0046, s32, u32, ptr<void>, s32>::call); // eaudio_dsp_stream_set_format
    rows.add(0x0047, &Device<0x0047, s32, u32, ptr<void>, u32>::call); // eaudio_dsp_out_stream_set_volume
    rows.add(0x0048, &Device<0x0048, s32, u32, ptr<void>>::call); // eaudio_dsp_out_stream_max_volume
    rows.add(0x0049, &Device<0x0049, s32, u32, ptr<void>, ptr<void>>::call); // eaudio_dsp_stream_notify_buffer_ready
    rows.add(0x004A, &Device<0x004A, ptr<void>, u32, hle::guest_view<>>::call); // eaudio_dsp_in_stream_create
    rows.add(0x004B, &Device<0x004B, s32, u32, ptr<void>>::call); // eaudio_dsp_stream_destroy
    rows.add(0x004C, &Device<0x004C, s32, u32, ptr<void>>::call); // eaudio_dsp_out_stream_volume
    rows.add(0x004D, &Device<0x004D, s32, u32, ptr<void>, u32>::call); // eaudio_dsp_out_stream_set_balance
    rows.add(0x004F, &Device<0x004F, s32, u32, ptr<void>, hle::guest_view<>>::call); // eaudio_dsp_stream_bytes_rendered
    rows.add(0x0050, &Device<0x0050, s32, u32, ptr<void>, hle::guest_view<>>::call); // eaudio_dsp_stream_position
    rows.add(0x0051, &Device<0x0051, s32, u32, ptr<void>, hle::guest_view<>>::call); // eaudio_dsp_stream_get_format
    rows.add(0x0052, &Device<0x0052, s32, u32, ptr<void>>::call); // eaudio_dsp_stream_notify_buffer_ready_cancel
    rows.add(0x0053, &Device<0x0053, s32, u32, ptr<void>>::call); // eaudio_dsp_stream_reset_stat
    rows.add(0x0060, &Device<0x0060, s32, u32>::call); // ecam_number_of_cameras
    // The result is an s32 here, unlike the inst and stream_create rows that return ptr<void>.
    // Anything the call produces besides that status has to be written to guest memory through the
    // guest_view<>. The ecam_ rows after it then take a plain u32 in second place where the audio
    // rows take ptr<void>.
    rows.add(0x0061, &Device<0x0061, s32, u32, s32, hle::guest_view<>>::call); // ecam_create
    rows.add(0x0062, &Device<0x0062, s32, u32, u32>::call); // ecam_claim
    rows.add(0x0063, &Device<0x0063, void, u32, u32>::call); // ecam_release
    rows.add(0x0064, &Device<0x0064, s32, u32, u32>::call); // ecam_power_on
    rows.add(0x0065, &Device<0x0065, s32, u32, u32>::call); // ecam_power_off
    rows.add(0x0066, &Device<0x0066, s32, u32, u32, u32, u32>::call); // ecam_set_parameter
    rows.add(0x0068, &Device<0x0068, s32, u32, u32, u32, s32, hle::guest_view<>>::call); // ecam_query_still_image_size
    rows.add(0x0069, &Device<0x0069, s32, u32, u32, s32, s32, hle::guest_view<>, ptr<void>>::call); // ecam_take_image
    rows.add(0x006B, &Device<0x006B, s32, u32, u32, hle::guest_view<>, hle::guest_view<>, s32>::call); // ecam_receive_image
    rows.add(0x0071, &Device<0x0071, s32, u32, u32, hle::guest_view<>>::call); // ecam_duplicate
    rows.add(0x0072, &Device<0x0072, s32, u32, u32, hle::guest_view<>, s32, ptr<void>>::call); // ecam_start_viewfinder
    rows.add(0x0073, &Device<0x0073, s32, u32, u32, ptr<void>>::call); // ecam_next_viewfinder_frame
    rows.add(0x0074, &Device<0x0074, s32, u32, u32>::call); // ecam_stop_viewfinder_frame
    // The result is ptr<void>, but the evideo_player_ rows below take u32 as their second
    // parameter, not ptr<void>. A value handed out by this row and passed back to one of those
    // crosses the boundary under two types, so a host implementation has to convert it the same
    // way in both directions.
    rows.add(0x0080, &Device<0x0080, ptr<void>, u32>::call); // evideo_player_inst
    rows.add(0x0081, &Device<0x0081, s32, u32, u32, u32, u32>::call); // evideo_player_register_window
    rows.add(0x0082, &Device<0x0082, s32, u32, u32, s32, hle::guest_view<>>::call); // evideo_player_set_display_rect
    rows.add(0x0083, &Device<0x0083, s32, u32, u32, hle::guest_view<>>::call); // evideo_player_open_file
    rows.add(0x0085, &Device<0x0085, s32, u32, u32, hle::guest_view<>>::call); // evideo_player_play
    rows.add(0x0086, &Device<0x0086, s32, u32, u32>::call); // evideo_player_pause
    rows.add(0x0087, &Device<0x0087, s32, u32, u32>::call); // evideo_player_stop
    rows.add(0x0088, &Device<0x0088, s32, u32, u32>::call); // evideo_player_destroy
    rows.add(0x008C, &Device<0x008C, s32, u32, u32, ptr<void>>::call); // evideo_player_set_done_notify
    rows.add(0x008D, &Device<0x008D, s32, u32, u32>::call); // evideo_player_cancel_done_notify
    rows.add(0x008E, &Device<0x008E, s32, u32, u32>::call); // evideo_player_close
    rows.add(0x008F, &Device<0x008F, s32, u32, u32, hle::guest_view<>>::call); // evideo_player_set_position
    rows.add(0x0090, &Device<0x0090, s32, u32, u32, hle::guest_view<>>::call); // evideo_player_position
    rows.add(0x0091, &Device<0x0091, s32, u32, u32, hle::guest_view<>>::call); // evideo_player_duration
    rows.add(0x0092, &Device<0x0092, s32, u32, u32>::call); // evideo_player_max_volume
    rows.add(0x0093, &Device<0x0093, s32, u32, u32>::call); // evideo_player_current_volume
    rows.add(0x0094, &Device<0x0094, s32, u32, u32, s32>::call); // evideo_player_set_volume
    rows.add(0x0095, &Device<0x0095, s32, u32, u32, s32>::call); // evideo_player_set_rotation
    rows.add(0x0096, &Device<0x0096, s32, u32, u32, s32>::call); // evideo_player_unregister_window
    rows.add(0x0097, &Device<0x0097, s32, u32, u32, s32, hle::guest_view<>>::call); // evideo_player_set_geometry
    rows.add(0x0098, &Device<0x0098, ptr<void>, u32, u32>::call); // evideo_player_inst_with_version
    rows.add(0x0099, &Device<0x0099, s32, u32, u32, hle::guest_view<>>::call); // evideo_player_set_crop
    rows.add(0x009A, &Device<0x009A, s32, u32, u32, hle::guest_view<>>::call); // evideo_player_frame_size
    rows.add(0x009B, &Device<0x009B, s32, u32, u32, s32, s32>::call); // evideo_player_window_rotation
    rows.add(0x009C, &Device<0x009C, s32, u32, u32, hle::guest_view<>>::call); // evideo_player_surface_id
    // This group is where bool enters the Device rows: as the result of 0x00A3 and 0x00A4 and as a
    // parameter of 0x00A5. A C++ bool holds only true or false, so a guest word such as 2 has to
    // be turned into true before it becomes one; copying its raw bits would not be valid.
    rows.add(0x00A0, &Device<0x00A0, s32, u32, hle::guest_view<>, s32, ptr<void>>::call); // ehui_open_input_view
    rows.add(0x00A1, &Device<0x00A1, void, u32, hle::guest_view<>, hle::guest_view<>>::call); // ehui_get_stored_input_text
    rows.add(0x00A2, &Device<0x00A2, void, u32>::call); // ehui_close_input_view
    rows.add(0x00A3, &Device<0x00A3, bool, u32>::call); // ehui_is_keypad_based
    rows.add(0x00A4, &Device<0x00A4, bool, u32>::call); // ehui_is_manual_input
    rows.add(0x00A5, &Device<0x00A5, void, u32, bool>::call); // ehui_set_input_available
    // Each input guest_view<> in the two eimage_ rows is directly followed by a u32. A
    // guest_view<> written with empty brackets states neither an element type nor a length in the
    // row, so any bound on the data has to come from another argument or from the data itself.
    rows.add(0x00B0, &Device<0x00B0, s32, u32, hle::guest_view<>, u32, hle::guest_view<>>::call); // eimage_decode_info
    rows.add(0x00B1, &Device<0x00B1, s32, u32, hle::guest_view<>, u32, hle::guest_view<>, u32, u32, u32>::call); // eimage_decode
    rows.add(0x00C0, &Device<0x00C0, s32, u32, hle::guest_view<>, hle::guest_view<>>::call); // etls_create
    rows.add(0x00C1, &Device<0x00C1, s32, u32, u32>::call); // etls_destroy
    rows.add(0x00C2, &Device<0x00C2, s32, u32, u32, u32, hle::guest_view<>, hle::guest_view<>>::call); // etls_command
    rows.add(0x00D0, &Device<0x00D0, ptr<void>, u32>::call); // etone_player_inst
    rows.add(0x00D1, &Device<0x00D1, s32, u32, ptr<void>, ptr<void>>::call); // etone_player_notify_any_done
    rows.add(0x00D2, &Device<0x00D2, s32, u32, ptr<void>>::call); // etone_player_get_fixed_sequence_count
    rows.add(0x00D3, &Device<0x00D3, s32, u32, ptr<void>, s32>::call); // etone_player_set_volume
    rows.add(0x00D4, &Device<0x00D4, s32, u32, ptr<void>>::call); // etone_player_get_volume
    rows.add(0x00D5, &Device<0x00D5, s32, u32, ptr<void>>::call); // etone_player_max_volume
    rows.add(0x00D6, &Device<0x00D6, s32, u32, ptr<void>, s32, u32, s32>::call); // etone_player_set_repeats
    rows.add(0x00D7, &Device<0x00D7, s32, u32, ptr<void>, hle::guest_view<>>::call); // etone_player_set_buffer_sequence
    rows.add(0x00D8, &Device<0x00D8, s32, u32, ptr<void>, hle::guest_view<>>::call); // etone_player_set_file_sequence
    rows.add(0x00D9, &Device<0x00D9, s32, u32, ptr<void>, s32>::call); // etone_player_set_fixed_sequence
    rows.add(0x00DA, &Device<0x00DA, s32, u32, ptr<void>, s32, u32, s32>::call); // etone_player_set_single_tone
    rows.add(0x00DB, &Device<0x00DB, s32, u32, ptr<void>>::call); // etone_player_play
    rows.add(0x00DC, &Device<0x00DC, s32, u32, ptr<void>>::call); // etone_player_stop
    rows.add(0x00DD, &Device<0x00DD, s32, u32, ptr<void>>::call); // etone_player_get_balance
    rows.add(0x00DE, &Device<0x00DE, s32, u32, ptr<void>>::call); // etone_player_set_balance
    rows.add(0x00DF, &Device<0x00DF, s32, u32>::call); // etone_player_get_fixed_sequence_name
    rows.add(0x00E0, &Device<0x00E0, s32, u32, ptr<void>>::call); // etone_player_destroy
    rows.add(0x00E1, &Device<0x00E1, s32, u32, ptr<void>, s32, s32, u32, s32>::call); // etone_player_set_dual_tone
    rows.add(0x00E2, &Device<0x00E2, s32, u32, ptr<void>, hle::guest_view<>>::call); // etone_player_set_dtmf_string
    rows.add(0x00E3, &Device<0x00E3, s32, u32, ptr<void>, s32, s32, s32>::call); // etone_player_set_dtmf_lengths
    rows.add(0x1000, &Device<0x1000, s32, u32>::call); // sysstartup_get_state
    rows.add(0x1010, &Device<0x1010, void, u32>::call); // feature_manager_initialize_lib
    rows.add(0x1011, &Device<0x1011, void, u32>::call); // feature_manager_uninitialize_lib
    rows.add(0x1012, &Device<0x1012, s32, u32, s32>::call); // feature_manager_feature_supported
    // From here on the Graphics template is used and the name is passed to rows.add as a string.
    // The first view is an attribute list that ends at EGL_NONE, so its length is found by walking
    // it; null means defaults. The second view may also be null, in which case only the number of
    // matching configs is reported through the last one. The s32 limits how many configs may be
    // written: with 4 and ten matches, four are stored.
    rows.add(0x1100, &Graphics<u32, u32, hle::guest_view<>, hle::guest_view<>, s32, hle::guest_view<>>::call, "eglChooseConfig");
    rows.add(0x1101, &Graphics<u32, u32, u32, hle::guest_view<>>::call, "eglCopyBuffers");
    rows.add(0x1102, &Graphics<u32, u32, u32, u32, hle::guest_view<>>::call, "eglCreateContext");
    rows.add(0x1103, &Graphics<u32, u32, u32, hle::guest_view<>>::call, "eglCreatePbufferSurface");
    rows.add(0x1104, &Graphics<u32, u32, u32, hle::guest_view<>, hle::guest_view<>>::call, "eglCreatePixmapSurface");
    // EGL's own objects, such as display, config, surface and context, travel as u32 words,
    // whereas the native window comes in as a guest_view<>, as does the pixmap in the row above.
    // Those two rows have identical signatures and therefore the same call address; only the
    // number and the name say which kind of surface is wanted.
    rows.add(0x1105, &Graphics<u32, u32, u32, hle::guest_view<>, hle::guest_view<>>::call, "eglCreateWindowSurface");
    rows.add(0x1106, &Graphics<u32, u32, u32>::call, "eglDestroyContext");
    rows.add(0x1107, &Graphics<u32, u32, u32>::call, "eglDestroySurface");
    rows.add(0x1108, &Graphics<u32, u32, u32, u32, hle::guest_view<>>::call, "eglGetConfigAttrib");
    rows.add(0x1109, &Graphics<u32, u32, hle::guest_view<>, s32, hle::guest_view<>>::call, "eglGetConfigs");
    rows.add(0x110A, &Graphics<u32>::call, "eglGetCurrentContext");
    rows.add(0x110B, &Graphics<u32>::call, "eglGetCurrentDisplay");
    rows.add(0x110C, &Graphics<u32, u32>::call, "eglGetCurrentSurface");
    rows.add(0x110D, &Graphics<u32, s32>::call, "eglGetDisplay");
    rows.add(0x110E, &Graphics<s32>::call, "eglGetError");
    // The u32 result is an address that the guest will jump to, so it has to be callable from
    // guest code; the address of a host function would not do. Zero tells the guest that the
    // function is not available.
    rows.add(0x110F, &Graphics<u32, hle::guest_view<>>::call, "eglGetProcAddress");
    // The two trailing views receive the major and minor version. EGL lets the caller pass null
    // for either, so both need a check before anything is written.
    rows.add(0x1110, &Graphics<u32, u32, hle::guest_view<>, hle::guest_view<>>::call, "eglInitialize");
    rows.add(0x1111, &Graphics<u32, u32, u32, u32, u32>::call, "eglMakeCurrent");
    // The string is returned as a u32, which means its address must be readable by the guest and
    // must stay valid after the call returns. A pointer to a host string literal would fit neither
    // the type on a 64-bit host nor the guest's memory. The same holds for glGetString and
    // vgGetString.
    rows.add(0x1113, &Graphics<u32, u32, u32>::call, "eglQueryString");
    rows.add(0x1114, &Graphics<u32, u32, u32, u32, hle::guest_view<>>::call, "eglQuerySurface");
    rows.add(0x1115, &Graphics<u32, u32, u32>::call, "eglSwapBuffers");
    rows.add(0x1116, &Graphics<u32, u32>::call, "eglTerminate");
    rows.add(0x1117, &Graphics<s32>::call, "eglWaitGL");
    rows.add(0x1118, &Graphics<s32, s32>::call, "eglWaitNative");
    rows.add(0x1119, &Graphics<void, u32>::call, "glActiveTexture");
    rows.add(0x111A, &Graphics<void, u32, float>::call, "glAlphaFunc");
    // The names ending in x take 16.16 fixed point in an s32 where their twins take a float, so
    // the types must not be unified. The value 1.0 arrives here as 0x00010000, or 65536, but as a
    // float its bits are 0x3F800000. Reading one as the other gives a wildly wrong number, and no
    // error.
    rows.add(0x111B, &Graphics<void, u32, s32>::call, "glAlphaFuncx");
    rows.add(0x111C, &Graphics<void, u32, u32>::call, "glBindTexture");
    rows.add(0x111D, &Graphics<void, u32, u32>::call, "glBlendFunc");
    rows.add(0x111E, &Graphics<void, u32>::call, "glClear");
    rows.add(0x111F, &Graphics<void, float, float, float, float>::call, "glClearColor");
    rows.add(0x1120, &Graphics<void, s32, s32, s32, s32>::call, "glClearColorx");
    rows.add(0x1121, &Graphics<void, float>::call, "glClearDepthf");
    rows.add(0x1122, &Graphics<void, s32>::call, "glClearDepthx");
    rows.add(0x1123, &Graphics<void, s32>::call, "glClearStencil");
    rows.add(0x1124, &Graphics<void, u32>::call, "glClientActiveTexture");
    rows.add(0x1125, &Graphics<void, float, float, float, float>::call, "glColor4f");
    rows.add(0x1126, &Graphics<void, s32, s32, s32, s32>::call, "glColor4x");
    rows.add(0x1127, &Graphics<void, u8, u8, u8, u8>::call, "glColorMask");
    // The last parameter is a u32 and not a view because it isn't always an address. With a buffer
    // bound to GL_ARRAY_BUFFER it is a byte offset, so 12 means twelve bytes into that buffer.
    // Without one it is guest memory that is read at draw time and not during this call. The other
    // pointer-setting rows, for normals, texture coordinates, vertices, weights and vertex
    // attributes, use u32 for the same reason.
    rows.add(0x1128, &Graphics<void, s32, u32, s32, u32>::call, "glColorPointer");
    // The u32 before the view is the size of the data in bytes, as given by the guest. The amount
    // to read thus needs no calculation from width, height and format, in contrast to
    // glTexImage2D.
    rows.add(0x1129, &Graphics<void, u32, s32, s32, s32, s32, s32, u32, hle::guest_view<>>::call, "glCompressedTexImage2D");
    rows.add(0x112C, &Graphics<void, u32, s32, s32, s32, s32, s32, s32, s32>::call, "glCopyTexSubImage2D");
    rows.add(0x112D, &Graphics<void, u32>::call, "glCullFace");
    // The view holds as many u32 names as the s32 says, so a count of 3 means 12 bytes. The count
    // is signed and GL rejects negative values; test it before multiplying, since -1 times 4 taken
    // as unsigned is 4,294,967,292. glGenTextures has this same signature and so shares the
    // function, although it writes the names where this one reads them.
    rows.add(0x112E, &Graphics<void, s32, hle::guest_view<>>::call, "glDeleteTextures");
    rows.add(0x112F, &Graphics<void, u32>::call, "glDepthFunc");
    rows.add(0x1130, &Graphics<void, u32>::call, "glDepthMask");
    rows.add(0x1131, &Graphics<void, float, float>::call, "glDepthRangef");
    rows.add(0x1132, &Graphics<void, s32, s32>::call, "glDepthRangex");
    rows.add(0x1133, &Graphics<void, u32>::call, "glDisable");
    rows.add(0x1134, &Graphics<void, u32>::call, "glDisableClientState");
    rows.add(0x1135, &Graphics<void, u32, s32, s32>::call, "glDrawArrays");
    // The final u32 is either a guest address or a byte offset, depending on whether a buffer is
    // bound to GL_ELEMENT_ARRAY_BUFFER. For 6 indices of GL_UNSIGNED_SHORT, 12 bytes are read from
    // there. The highest index found decides how much of the vertex arrays is needed, which the
    // arguments alone don't reveal.
    rows.add(0x1136, &Graphics<void, u32, s32, u32, u32>::call, "glDrawElements");
    rows.add(0x1137, &Graphics<void, u32>::call, "glEnable");
    rows.add(0x1138, &Graphics<void, u32>::call, "glEnableClientState");
    rows.add(0x1139, &Graphics<void>::call, "glFinish");
    rows.add(0x113A, &Graphics<void>::call, "glFlush");
    rows.add(0x113B, &Graphics<void, u32, float>::call, "glFogf");
    // How much lies behind the view depends on the u32 before it: GL_FOG_COLOR has four floats, or
    // 16 bytes, while GL_FOG_DENSITY has one, or 4 bytes. Reading four in every case could run
    // past the end of the guest's variable. The light, material and texture environment rows
    // ending in v follow the same pattern.
    rows.add(0x113C, &Graphics<void, u32, hle::guest_view<>>::call, "glFogfv");
    rows.add(0x113D, &Graphics<void, u32, s32>::call, "glFogx");
    rows.add(0x113E, &Graphics<void, u32, hle::guest_view<>>::call, "glFogxv");
    rows.add(0x113F, &Graphics<void, u32>::call, "glFrontFace");
    // glOrthof takes six floats as well and so resolves to the same function, but the rules
    // differ. A frustum needs both near and far to be positive, whereas an orthographic volume may
    // have near at -1 or 0. A check that suits one must not be applied to the other by way of the
    // shared signature.
    rows.add(0x1140, &Graphics<void, float, float, float, float, float, float>::call, "glFrustumf");
    rows.add(0x1141, &Graphics<void, s32, s32, s32, s32, s32, s32>::call, "glFrustumx");
    rows.add(0x1142, &Graphics<void, s32, hle::guest_view<>>::call, "glGenTextures");
    // Reading the error also clears it. Guest code often calls this in a loop until it gets 0, so
    // a host function that kept returning the same nonzero value would never let that loop end.
    rows.add(0x1143, &Graphics<u32>::call, "glGetError");
    // The number of values written depends on the first argument: GL_VIEWPORT fills four integers,
    // GL_MAX_TEXTURE_SIZE just one. The guest's buffer may be no larger than that, so nothing
    // extra may be stored.
    rows.add(0x1144, &Graphics<void, u32, hle::guest_view<>>::call, "glGetIntegerv");
    rows.add(0x1145, &Graphics<u32, u32>::call, "glGetString");
    rows.add(0x1146, &Graphics<void>::call, "glHint");
    rows.add(0x1147, &Graphics<void, u32, float>::call, "glLightModelf");
    rows.add(0x1148, &Graphics<void, u32, hle::guest_view<>>::call, "glLightModelfv");
    rows.add(0x1149, &Graphics<void, u32, s32>::call, "glLightModelx");
    rows.add(0x114A, &Graphics<void, u32, hle::guest_view<>>::call, "glLightModelxv");
    rows.add(0x114B, &Graphics<void, u32, u32, float>::call, "glLightf");
    rows.add(0x114C, &Graphics<void, u32, u32, hle::guest_view<>>::call, "glLightfv");
    rows.add(0x114D, &Graphics<void, u32, u32, s32>::call, "glLightx");
    rows.add(0x114E, &Graphics<void, u32, u32, hle::guest_view<>>::call, "glLightxv");
    rows.add(0x114F, &Graphics<void, float>::call, "glLineWidth");
    rows.add(0x1150, &Graphics<void, s32>::call, "glLineWidthx");
    rows.add(0x1151, &Graphics<void>::call, "glLoadIdentity");
    // The matrix is 16 values in column order, 64 bytes in all, so the translation is found in
    // elements 12 to 14. glLoadMatrixx has the same signature and the same size but holds 16.16
    // integers, which makes the number the only way to tell how the elements are to be read.
    rows.add(0x1152, &Graphics<void, hle::guest_view<>>::call, "glLoadMatrixf");
    rows.add(0x1153, &Graphics<void, hle::guest_view<>>::call, "glLoadMatrixx");
    rows.add(0x1154, &Graphics<void, u32>::call, "glLogicOp");
    rows.add(0x1155, &Graphics<void, u32, u32, float>::call, "glMaterialf");
    rows.add(0x1156, &Graphics<void, u32, u32, hle::guest_view<>>::call, "glMaterialfv");
    rows.add(0x1157, &Graphics<void, u32, u32, s32>::call, "glMaterialx");
    rows.add(0x1158, &Graphics<void, u32, u32, hle::guest_view<>>::call, "glMaterialxv");
    rows.add(0x1159, &Graphics<void, u32>::call, "glMatrixMode");
    rows.add(0x115A, &Graphics<void, hle::guest_view<>>::call, "glMultMatrixf");
    rows.add(0x115B, &Graphics<void, hle::guest_view<>>::call, "glMultMatrixx");
    rows.add(0x115C, &Graphics<void, u32, float, float, float, float>::call, "glMultiTexCoord4f");
    rows.add(0x115D, &Graphics<void, u32, s32, s32, s32, s32>::call, "glMultiTexCoord4x");
    rows.add(0x115E, &Graphics<void, float, float, float>::call, "glNormal3f");
    rows.add(0x115F, &Graphics<void, s32, s32, s32>::call, "glNormal3x");
    rows.add(0x1160, &Graphics<void, u32, s32, u32>::call, "glNormalPointer");
    rows.add(0x1161, &Graphics<void, float, float, float, float, float, float>::call, "glOrthof");
    rows.add(0x1162, &Graphics<void, s32, s32, s32, s32, s32, s32>::call, "glOrthox");
    // The alignment set here changes how many bytes later pixel transfers touch. With the default
    // of 4, a row of three RGB byte pixels takes 9 bytes but the next row starts at 12, so two
    // rows span 21 bytes. With an alignment of 1 the same image needs 18.
    rows.add(0x1163, &Graphics<void, u32, s32>::call, "glPixelStorei");
    rows.add(0x1164, &Graphics<void, float>::call, "glPointSize");
    rows.add(0x1165, &Graphics<void, s32>::call, "glPointSizex");
    rows.add(0x1166, &Graphics<void, float, float>::call, "glPolygonOffset");
    rows.add(0x1167, &Graphics<void, s32, s32>::call, "glPolygonOffsetx");
    rows.add(0x1168, &Graphics<void>::call, "glPopMatrix");
    rows.add(0x1169, &Graphics<void>::call, "glPushMatrix");
    rows.add(0x116B, &Graphics<void, s32, s32, s32, s32, u32, u32, hle::guest_view<>>::call, "glReadPixels");
    rows.add(0x116C, &Graphics<void, float, float, float, float>::call, "glRotatef");
    rows.add(0x116D, &Graphics<void, s32, s32, s32, s32>::call, "glRotatex");
    rows.add(0x1170, &Graphics<void, float, float, float>::call, "glScalef");
    rows.add(0x1171, &Graphics<void, s32, s32, s32>::call, "glScalex");
    rows.add(0x1172, &Graphics<void, s32, s32, s32, s32>::call, "glScissor");
    rows.add(0x1173, &Graphics<void, u32>::call, "glShadeModel");
    rows.add(0x1174, &Graphics<void, u32, s32, u32>::call, "glStencilFunc");
    rows.add(0x1175, &Graphics<void, u32>::call, "glStencilMask");
    rows.add(0x1176, &Graphics<void, u32, u32, u32>::call, "glStencilOp");
    rows.add(0x1177, &Graphics<void, s32, u32, s32, u32>::call, "glTexCoordPointer");
    rows.add(0x1178, &Graphics<void, u32, u32, float>::call, "glTexEnvf");
    rows.add(0x1179, &Graphics<void, u32, u32, hle::guest_view<>>::call, "glTexEnvfv");
    // Fixed point applies only to numeric parameters here. An enum goes through unscaled, so
    // GL_MODULATE arrives as 0x2100, while a GL_RGB_SCALE of 2.0 arrives as 0x00020000. Dividing
    // every value by 65536 would destroy the enums.
    rows.add(0x117A, &Graphics<void, u32, u32, s32>::call, "glTexEnvx");
    rows.add(0x117B, &Graphics<void, u32, u32, hle::guest_view<>>::call, "glTexEnvxv");
    // The view may be null, which asks for storage of the given size without any contents.
    // Otherwise the length to read follows from width, height, format, type and the unpack
    // alignment. Width and height are the fourth and fifth parameters.
    rows.add(0x117C, &Graphics<void, u32, s32, s32, s32, s32, s32, u32, u32, hle::guest_view<>>::call, "glTexImage2D");
    rows.add(0x117D, &Graphics<void, u32, u32, float>::call, "glTexParameterf");
    rows.add(0x117E, &Graphics<void, u32, u32, s32>::call, "glTexParameterx");
    // The signature equals that of glTexImage2D, hence the same function, but the middle integers
    // mean other things: third and fourth are the offsets, fifth and sixth the width and height.
    // Code that works from the argument positions must know the number first, or it will take the
    // y offset for the width.
    rows.add(0x117F, &Graphics<void, u32, s32, s32, s32, s32, s32, u32, u32, hle::guest_view<>>::call, "glTexSubImage2D");
    rows.add(0x1180, &Graphics<void, float, float, float>::call, "glTranslatef");
    rows.add(0x1181, &Graphics<void, s32, s32, s32>::call, "glTranslatex");
    rows.add(0x1182, &Graphics<void, s32, u32, s32, u32>::call, "glVertexPointer");
    rows.add(0x1183, &Graphics<void, s32, s32, s32, s32>::call, "glViewport");
    rows.add(0x1184, &Graphics<u32, u32, s32>::call, "eglSwapInterval");
    rows.add(0x1185, &Graphics<void, u32, u32>::call, "glBindBuffer");
    // The data view sits between the size and the usage word and may be null, in which case the
    // buffer is allocated with undefined contents. The s32 size counts bytes, not elements, and a
    // negative one is an error.
    rows.add(0x1186, &Graphics<void, u32, s32, hle::guest_view<>, u32>::call, "glBufferData");
    rows.add(0x1187, &Graphics<void, u32, s32, s32, hle::guest_view<>>::call, "glBufferSubData");
    rows.add(0x1188, &Graphics<void, u32, hle::guest_view<>>::call, "glClipPlanef");
    rows.add(0x1189, &Graphics<void, u32, hle::guest_view<>>::call, "glClipPlanex");
    // The components are bytes covering 0 to 255, which map onto 0.0 to 1.0: 255 gives 1.0 and 51
    // gives 0.2. glColorMask shares this signature, yet its four bytes are flags, so no scaling
    // belongs there.
    rows.add(0x118A, &Graphics<void, u8, u8, u8, u8>::call, "glColor4ub");
    rows.add(0x118B, &Graphics<void, s32, hle::guest_view<>>::call, "glDeleteBuffers");
    rows.add(0x118C, &Graphics<void, s32, hle::guest_view<>>::call, "glGenBuffers");
    // The elements behind the view are single bytes here, unlike the four-byte ones of
    // glGetIntegerv, glGetFixedv and glGetFloatv, whose rows look the same. GL_COLOR_WRITEMASK
    // needs 4 bytes through this call and 16 through glGetIntegerv; writing the larger size here
    // would overwrite what follows the guest's array.
    rows.add(0x118D, &Graphics<void, u32, hle::guest_view<>>::call, "glGetBooleanv");
    rows.add(0x1191, &Graphics<void, u32, hle::guest_view<>>::call, "glGetFixedv");
    rows.add(0x1192, &Graphics<void, u32, hle::guest_view<>>::call, "glGetFloatv");
    rows.add(0x1197, &Graphics<void, u32, hle::guest_view<>>::call, "glGetPointerv");
    rows.add(0x1198, &Graphics<void, u32, u32, hle::guest_view<>>::call, "glGetTexEnvfv");
    rows.add(0x1199, &Graphics<void, u32, u32, hle::guest_view<>>::call, "glGetTexEnviv");
    rows.add(0x119A, &Graphics<void, u32, u32, hle::guest_view<>>::call, "glGetTexEnvxv");
    rows.add(0x119B, &Graphics<void, u32, u32, hle::guest_view<>>::call, "glGetTexParameterfv");
    rows.add(0x119C, &Graphics<void, u32, u32, hle::guest_view<>>::call, "glGetTexParameteriv");
    rows.add(0x119D, &Graphics<void, u32, u32, hle::guest_view<>>::call, "glGetTexParameterxv");
    rows.add(0x119E, &Graphics<bool, u32>::call, "glIsBuffer");
    rows.add(0x119F, &Graphics<s32, u32>::call, "glIsEnabled");
    rows.add(0x11A0, &Graphics<bool, u32>::call, "glIsTexture");
    rows.add(0x11A1, &Graphics<void, u32, float>::call, "glPointParameterf");
    rows.add(0x11A2, &Graphics<void, u32, hle::guest_view<>>::call, "glPointParameterfv");
    rows.add(0x11A3, &Graphics<void, u32, s32>::call, "glPointParameterx");
    rows.add(0x11A4, &Graphics<void, u32, hle::guest_view<>>::call, "glPointParameterxv");
    rows.add(0x11A5, &Graphics<void, u32, s32, u32>::call, "glPointSizePointerOES");
    rows.add(0x11A6, &Graphics<void, u32, u32, s32>::call, "glTexEnvi");
    rows.add(0x11A7, &Graphics<void, u32, u32, hle::guest_view<>>::call, "glTexEnviv");
    rows.add(0x11A8, &Graphics<void, u32, u32, hle::guest_view<>>::call, "glTexParameterfv");
    rows.add(0x11A9, &Graphics<void, u32, u32, s32>::call, "glTexParameteri");
    rows.add(0x11AA, &Graphics<void, u32, u32, hle::guest_view<>>::call, "glTexParameteriv");
    rows.add(0x11AB, &Graphics<void, u32, u32, hle::guest_view<>>::call, "glTexParameterxv");
    rows.add(0x11AC, &Graphics<u32, u32, u32, s32>::call, "eglBindTexImage");
    rows.add(0x11AD, &Graphics<u32, u32, u32, s32>::call, "eglReleaseTexImage");
    rows.add(0x11AE, &Graphics<u32, u32, u32, s32, s32>::call, "eglSurfaceAttrib");
    rows.add(0x11AF, &Graphics<u32, u32>::call, "eglBindAPI");
    rows.add(0x11B4, &Graphics<void, u32>::call, "glCurrentPaletteMatrixOES");
    rows.add(0x11BD, &Graphics<void>::call, "glLoadPaletteFromModelViewMatrixOES");
    rows.add(0x11BE, &Graphics<void, s32, u32, s32, u32>::call, "glMatrixIndexPointerOES");
    rows.add(0x11BF, &Graphics<void, s32, u32, s32, u32>::call, "glWeightPointerOES");
    rows.add(0x11C0, &Graphics<void, u32, u32>::call, "glAttachShader");
    rows.add(0x11C1, &Graphics<void, u32, u32, hle::guest_view<>>::call, "glBindAttribLocation");
    rows.add(0x11C2, &Graphics<void, u32, u32>::call, "glBindFramebuffer");
    rows.add(0x11C3, &Graphics<void, u32, u32>::call, "glBindRenderbuffer");
    rows.add(0x11C4, &Graphics<void, float, float, float, float>::call, "glBlendColor");
    rows.add(0x11C5, &Graphics<void, u32>::call, "glBlendEquation");
    rows.add(0x11C6, &Graphics<void, u32, u32>::call, "glBlendEquationSeparate");
    rows.add(0x11C7, &Graphics<void, u32, u32, u32, u32>::call, "glBlendFuncSeparate");
    rows.add(0x11C8, &Graphics<u32, u32>::call, "glCheckFramebufferStatus");
    rows.add(0x11C9, &Graphics<void, u32>::call, "glCompileShader");
    rows.add(0x11CA, &Graphics<u32>::call, "glCreateProgram");
    rows.add(0x11CB, &Graphics<u32, u32>::call, "glCreateShader");
    rows.add(0x11CC, &Graphics<void, s32, hle::guest_view<>>::call, "glDeleteFramebuffers");
    rows.add(0x11CD, &Graphics<void, u32>::call, "glDeleteProgram");
    rows.add(0x11CE, &Graphics<void, s32, hle::guest_view<>>::call, "glDeleteRenderbuffers");
    rows.add(0x11CF, &Graphics<void, u32>::call, "glDeleteShader");
    rows.add(0x11D0, &Graphics<void, u32, u32>::call, "glDetachShader");
    rows.add(0x11D1, &Graphics<void, s32>::call, "glDisableVertexAttribArray");
    rows.add(0x11D2, &Graphics<void, s32>::call, "glEnableVertexAttribArray");
    rows.add(0x11D3, &Graphics<void, u32, u32, u32, u32>::call, "glFramebufferRenderbuffer");
    rows.add(0x11D4, &Graphics<void, u32, u32, u32, u32>::call, "glFramebufferTexture2D");
    rows.add(0x11D5, &Graphics<void, s32, hle::guest_view<>>::call, "glGenFramebuffers");
    rows.add(0x11D6, &Graphics<void, s32, hle::guest_view<>>::call, "glGenRenderbuffers");
    rows.add(0x11D7, &Graphics<void, u32>::call, "glGenerateMipmap");
    // The s32 is the room for the name in the last view and includes the closing zero, whereas the
    // length written to the first view leaves it out. With room for 8, the name position is cut to
    // positio plus the zero and the reported length is 7. The length view may be null and has to
    // be skipped then.
    rows.add(0x11D8, &Graphics<void, u32, u32, s32, hle::guest_view<>, hle::guest_view<>, hle::guest_view<>, hle::guest_view<>>::call, "glGetActiveAttrib");
    rows.add(0x11D9, &Graphics<void, u32, u32, s32, hle::guest_view<>, hle::guest_view<>, hle::guest_view<>, hle::guest_view<>>::call, "glGetActiveUniform");
    rows.add(0x11DA, &Graphics<void, u32, s32, hle::guest_view<>, hle::guest_view<>>::call, "glGetAttachedShaders");
    // The result is signed because -1 means that no such attribute is active, and 0 is a valid
    // location. Returning 0 for an unknown name would make the guest feed its data to whichever
    // attribute lives there.
    rows.add(0x11DB, &Graphics<s32, u32, hle::guest_view<>>::call, "glGetAttribLocation");
    rows.add(0x11DD, &Graphics<void, u32, s32, hle::guest_view<>, hle::guest_view<>>::call, "glGetProgramInfoLog");
    rows.add(0x11DE, &Graphics<void, u32, u32, hle::guest_view<>>::call, "glGetProgramiv");
    rows.add(0x11E0, &Graphics<void, u32, s32, hle::guest_view<>, hle::guest_view<>>::call, "glGetShaderInfoLog");
    rows.add(0x11E2, &Graphics<void, u32, s32, hle::guest_view<>, hle::guest_view<>>::call, "glGetShaderSource");
    rows.add(0x11E3, &Graphics<void, u32, u32, hle::guest_view<>>::call, "glGetShaderiv");
    rows.add(0x11E4, &Graphics<void, u32, u32, hle::guest_view<>>::call, "glGetVertexAttribPointerv");
    rows.add(0x11E5, &Graphics<void, u32, u32, hle::guest_view<>>::call, "glGetVertexAttribfv");
    rows.add(0x11E6, &Graphics<void, u32, u32, hle::guest_view<>>::call, "glGetVertexAttribiv");
    rows.add(0x11E7, &Graphics<bool, u32>::call, "glIsFramebuffer");
    rows.add(0x11E8, &Graphics<bool, u32>::call, "glIsProgram");
    rows.add(0x11E9, &Graphics<bool, u32>::call, "glIsRenderbuffer");
    rows.add(0x11EA, &Graphics<bool, u32>::call, "glIsShader");
    rows.add(0x11EB, &Graphics<void, u32>::call, "glLinkProgram");
    rows.add(0x11EC, &Graphics<void>::call, "glReleaseShaderCompiler");
    rows.add(0x11ED, &Graphics<void, u32, u32, s32, s32>::call, "glRenderbufferStorage");
    rows.add(0x11EE, &Graphics<void>::call, "glShaderBinary");
    // The first view is an array of guest pointers and not text, so each string takes a second
    // lookup in guest memory. The s32 gives the number of strings. The second view holds their
    // lengths: when it is null, or an entry is negative, the string runs to its zero byte;
    // otherwise it need not have one.
    rows.add(0x11EF, &Graphics<void, u32, s32, hle::guest_view<>, hle::guest_view<>>::call, "glShaderSource");
    rows.add(0x11F0, &Graphics<void, u32, u32, s32, u32>::call, "glStencilFuncSeparate");
    rows.add(0x11F1, &Graphics<void, u32, u32>::call, "glStencilMaskSeparate");
    rows.add(0x11F2, &Graphics<void, u32, u32, u32, u32>::call, "glStencilOpSeparate");
    // The location is signed throughout the glUniform rows because -1, the answer to a lookup that
    // failed, may be passed on and is then ignored without an error. Made unsigned, it would turn
    // into 4,294,967,295.
    rows.add(0x11F3, &Graphics<void, s32, float>::call, "glUniform1f");
    rows.add(0x11F4, &Graphics<void, s32, s32, hle::guest_view<>>::call, "glUniform1fv");
    rows.add(0x11F5, &Graphics<void, s32, s32>::call, "glUniform1i");
    rows.add(0x11F6, &Graphics<void, s32, s32, hle::guest_view<>>::call, "glUniform1iv");
    rows.add(0x11F7, &Graphics<void, s32, float, float>::call, "glUniform2f");
    rows.add(0x11F8, &Graphics<void, s32, s32, hle::guest_view<>>::call, "glUniform2fv");
    rows.add(0x11F9, &Graphics<void, s32, s32, s32>::call, "glUniform2i");
    rows.add(0x11FA, &Graphics<void, s32, s32, hle::guest_view<>>::call, "glUniform2iv");
    rows.add(0x11FB, &Graphics<void, s32, float, float, float>::call, "glUniform3f");
    // The s32 after the location counts vectors, not single values: a count of 5 means 5 times 3
    // floats, or 60 bytes. All the glUniform rows ending in fv or iv have one signature and share
    // one function, so both the components per vector and the choice between float and integer
    // must come from the number.
    rows.add(0x11FC, &Graphics<void, s32, s32, hle::guest_view<>>::call, "glUniform3fv");
    rows.add(0x11FD, &Graphics<void, s32, s32, s32, s32>::call, "glUniform3i");
    rows.add(0x11FE, &Graphics<void, s32, s32, hle::guest_view<>>::call, "glUniform3iv");
    rows.add(0x11FF, &Graphics<void, s32, float, float, float, float>::call, "glUniform4f");
    rows.add(0x1200, &Graphics<void, s32, s32, hle::guest_view<>>::call, "glUniform4fv");
    rows.add(0x1201, &Graphics<void, s32, s32, s32, s32, s32>::call, "glUniform4i");
    rows.add(0x1202, &Graphics<void, s32, s32, hle::guest_view<>>::call, "glUniform4iv");
    rows.add(0x1203, &Graphics<void, s32, s32, bool, hle::guest_view<>>::call, "glUniformMatrix2fv");
    rows.add(0x1204, &Graphics<void, s32, s32, bool, hle::guest_view<>>::call, "glUniformMatrix3fv");
    // Each matrix is 16 floats, so a count of 2 reads 128 bytes; the two rows above use 4 and 9
    // floats per matrix. The bool asks for transposing, and OpenGL ES 2.0 accepts only false
    // there.
    rows.add(0x1205, &Graphics<void, s32, s32, bool, hle::guest_view<>>::call, "glUniformMatrix4fv");
    rows.add(0x1206, &Graphics<void, u32>::call, "glUseProgram");
    rows.add(0x1207, &Graphics<void, u32>::call, "glValidateProgram");
    rows.add(0x1208, &Graphics<void, u32, float>::call, "glVertexAttrib1f");
    rows.add(0x1209, &Graphics<void, u32, hle::guest_view<>>::call, "glVertexAttrib1fv");
    // Components that the call doesn't supply are filled from (0, 0, 0, 1). Passing 0.5 and 0.25
    // here sets the attribute to (0.5, 0.25, 0, 1), so forwarding to a four-component call needs 1
    // and not 0 in the last place.
    rows.add(0x120A, &Graphics<void, u32, float, float>::call, "glVertexAttrib2f");
    rows.add(0x120B, &Graphics<void, u32, hle::guest_view<>>::call, "glVertexAttrib2fv");
    rows.add(0x120C, &Graphics<void, u32, float, float, float>::call, "glVertexAttrib3f");
    rows.add(0x120D, &Graphics<void, u32, hle::guest_view<>>::call, "glVertexAttrib3fv");
    rows.add(0x120E, &Graphics<void, u32, float, float, float, float>::call, "glVertexAttrib4f");
    rows.add(0x120F, &Graphics<void, u32, hle::guest_view<>>::call, "glVertexAttrib4fv");
    // The bool says whether integer data is normalised: an unsigned byte of 255 becomes 1.0 when
    // it is true and 255.0 when it is false. The s32 after it is the stride, where 0 means tightly
    // packed, so three floats then advance by 12 bytes. The last word is an address or a buffer
    // offset, as in glColorPointer.
    rows.add(0x1210, &Graphics<void, u32, s32, u32, bool, s32, u32>::call, "glVertexAttribPointer");
    rows.add(0x1211, &Graphics<s32, u32, hle::guest_view<>>::call, "glGetUniformLocation");
    // The vg block starts at 0x1400, well after the 0x1211 of the preceding row; the numbers
    // between have no row here. Handles are u32 and enums s32 in most of this block, the other way
    // round from the gl rows, where enums are mostly u32.
    rows.add(0x1400, &Graphics<void, u32, u32, float, float, s32>::call, "vgGaussianBlur");
    rows.add(0x1401, &Graphics<void, s32, float>::call, "vgSetf");
    rows.add(0x1402, &Graphics<void, s32, s32>::call, "vgSeti");
    rows.add(0x1403, &Graphics<void, s32, s32, hle::guest_view<>>::call, "vgSetfv");
    rows.add(0x1404, &Graphics<void, s32, s32, hle::guest_view<>>::call, "vgSetiv");
    rows.add(0x1405, &Graphics<float, s32>::call, "vgGetf");
    rows.add(0x1406, &Graphics<s32, s32>::call, "vgGeti");
    // Guest code calls this to learn how many values a parameter holds, then passes that count to
    // vgGetfv or vgGetiv along with a buffer of that size. The answer and the later write have to
    // agree: reporting 2 and then storing 4 would overrun the buffer.
    rows.add(0x1407, &Graphics<s32, s32>::call, "vgGetVectorSize");
    rows.add(0x1408, &Graphics<void, s32, s32, hle::guest_view<>>::call, "vgGetfv");
    rows.add(0x1409, &Graphics<void, s32, s32, hle::guest_view<>>::call, "vgGetiv");
    rows.add(0x140A, &Graphics<void, u32, s32, float>::call, "vgSetParameterf");
    rows.add(0x140B, &Graphics<void, u32, s32, s32>::call, "vgSetParameteri");
    rows.add(0x140C, &Graphics<void, u32, s32, s32, hle::guest_view<>>::call, "vgSetParameterfv");
    rows.add(0x140E, &Graphics<void, u32, s32, s32, hle::guest_view<>>::call, "vgSetParameteriv");
    rows.add(0x140F, &Graphics<float, u32, s32>::call, "vgGetParameterf");
    rows.add(0x1410, &Graphics<s32, u32, s32>::call, "vgGetParameteri");
    rows.add(0x1411, &Graphics<s32, u32, s32>::call, "vgGetParameterVectorSize");
    rows.add(0x1412, &Graphics<void, u32, s32, s32, hle::guest_view<>>::call, "vgGetParameterfv");
    rows.add(0x1413, &Graphics<void, u32, s32, s32, hle::guest_view<>>::call, "vgGetParameteriv");
    // A vg matrix has 9 floats in column order, or 36 bytes, against the 16 of the gl rows. The
    // translation sits in elements 6 and 7. glLoadMatrixf has the same signature, one view and no
    // result, so the size can't be told from the type.
    rows.add(0x1414, &Graphics<void, hle::guest_view<>>::call, "vgLoadMatrix");
    rows.add(0x1415, &Graphics<void, hle::guest_view<>>::call, "vgGetMatrix");
    rows.add(0x1416, &Graphics<void, hle::guest_view<>>::call, "vgMultMatrix");
    rows.add(0x1417, &Graphics<void, float, float>::call, "vgTranslate");
    rows.add(0x1418, &Graphics<void, float, float>::call, "vgScale");
    rows.add(0x1419, &Graphics<void, float, float>::call, "vgShear");
    rows.add(0x141A, &Graphics<void, float>::call, "vgRotate");
    rows.add(0x141B, &Graphics<void, s32, s32, s32, s32>::call, "vgClear");
    rows.add(0x141C, &Graphics<u32, s32, s32, s32, u32>::call, "vgCreateImage");
    rows.add(0x141D, &Graphics<void, u32>::call, "vgDestroyImage");
    rows.add(0x141E, &Graphics<void, u32, s32, s32, s32, s32>::call, "vgClearImage");
    // The s32 right after the view is the stride in bytes, and it is signed for a reason: a
    // negative value means that later rows lie at lower addresses. With a stride of -64 and 3
    // rows, the last row starts 128 bytes before the address given, so a range computed only
    // upwards from the view would miss it.
    rows.add(0x141F, &Graphics<void, u32, hle::guest_view<>, s32, s32, s32, s32, s32, s32>::call, "vgImageSubData");
    rows.add(0x1420, &Graphics<void, u32, hle::guest_view<>, s32, s32, s32, s32, s32, s32>::call, "vgGetImageSubData");
    // The returned image shares its pixels with the parent and does not copy them, so drawing to
    // one shows in the other. The storage has to outlive the parent's handle for as long as a
    // child still uses it.
    rows.add(0x1421, &Graphics<u32, u32, s32, s32, s32, s32>::call, "vgChildImage");
    rows.add(0x1422, &Graphics<u32, u32>::call, "vgGetParent");
    rows.add(0x1423, &Graphics<void, u32>::call, "vgDrawImage");
    // The destination handle and its position come first, then the source handle and its position,
    // then the size. Both handles are u32, so swapping them would compile and copy the wrong way.
    // The bool at the end asks for dithering.
    rows.add(0x1424, &Graphics<void, u32, s32, s32, u32, s32, s32, s32, s32, bool>::call, "vgCopyImage");
    rows.add(0x1425, &Graphics<void, s32, s32, u32, s32, s32, s32, s32>::call, "vgSetPixels");
    rows.add(0x1426, &Graphics<void, u32, s32, s32, s32, s32, s32, s32>::call, "vgGetPixels");
    rows.add(0x1427, &Graphics<void, hle::guest_view<>, s32, s32, s32, s32, s32, s32>::call, "vgWritePixels");
    rows.add(0x1428, &Graphics<void, hle::guest_view<>, s32, s32, s32, s32, s32, s32>::call, "vgReadPixels");
    rows.add(0x1429, &Graphics<void, s32, s32, s32, s32, s32, s32>::call, "vgCopyPixels");
    rows.add(0x142A, &Graphics<void, u32>::call, "vgDestroyPaint");
    rows.add(0x142B, &Graphics<void, u32, u32>::call, "vgSetPaint");
    rows.add(0x142C, &Graphics<u32, s32>::call, "vgGetPaint");
    // The colour is packed into the second u32 with red in the top byte and alpha in the lowest,
    // so opaque red is 0xFF0000FF and opaque blue is 0x0000FFFF. Treating the word as four bytes
    // in memory order would reverse the channels on a little-endian machine.
    rows.add(0x142D, &Graphics<void, u32, u32>::call, "vgSetColor");
    rows.add(0x142E, &Graphics<u32, u32>::call, "vgGetColor");
    rows.add(0x142F, &Graphics<void, u32, u32>::call, "vgPaintPattern");
    rows.add(0x1430, &Graphics<u32, s32, s32>::call, "vgCreateMaskLayer");
    rows.add(0x1431, &Graphics<void, u32>::call, "vgDestroyMaskLayer");
    rows.add(0x1432, &Graphics<void, u32, s32, s32, s32, s32, float>::call, "vgFillMaskLayer");
    rows.add(0x1433, &Graphics<void, u32, s32, s32, s32, s32, s32, s32>::call, "vgCopyMask");
    rows.add(0x1434, &Graphics<void, u32, s32, s32, s32, s32, s32>::call, "vgMask");
    rows.add(0x1435, &Graphics<void, u32, u32, s32>::call, "vgRenderToMask");
    // The two floats are the scale and bias applied to the coordinates stored in the path: with a
    // scale of 0.5 and a bias of 10, a stored 4 means 12. The two s32 after them are only capacity
    // hints, so a path may grow beyond them and 0 is a valid value.
    rows.add(0x1436, &Graphics<u32, s32, s32, float, float, s32, s32, u32>::call, "vgCreatePath");
    rows.add(0x1437, &Graphics<void, u32>::call, "vgDestroyPath");
    rows.add(0x1438, &Graphics<void, u32, u32>::call, "vgClearPath");
    rows.add(0x143A, &Graphics<u32, u32>::call, "vgGetPathCapabilities");
    rows.add(0x143B, &Graphics<void, u32, u32>::call, "vgAppendPath");
    // The first view has one byte per segment, and the s32 counts those segments. The length of
    // the second view follows from them: move, line, cubic and close take 2, 2, 6 and 0
    // coordinates, so these four segments use 10. The size of a coordinate was fixed when the path
    // was created, giving 20 bytes for 16-bit values and 40 for floats.
    rows.add(0x143C, &Graphics<void, u32, s32, hle::guest_view<>, hle::guest_view<>>::call, "vgAppendPathData");
    rows.add(0x143D, &Graphics<void, u32, s32, s32, hle::guest_view<>>::call, "vgModifyPathCoords");
    rows.add(0x143F, &Graphics<void, u32, u32>::call, "vgTransformPath");
    rows.add(0x1440, &Graphics<bool, u32, u32, u32, float>::call, "vgInterpolatePath");
    rows.add(0x1441, &Graphics<float, u32, s32, s32>::call, "vgPathLength");
    // The four views receive the point and the tangent, one float each. OpenVG lets a caller that
    // wants only some of them pass null for the others, so each needs its own check before
    // writing.
    rows.add(0x1442, &Graphics<void, u32, s32, s32, float, hle::guest_view<>, hle::guest_view<>, hle::guest_view<>, hle::guest_view<>>::call, "vgPointAlongPath");
    rows.add(0x1443, &Graphics<void, u32, hle::guest_view<>, hle::guest_view<>, hle::guest_view<>, hle::guest_view<>>::call, "vgPathBounds");
    rows.add(0x1444, &Graphics<void, u32, hle::guest_view<>, hle::guest_view<>, hle::guest_view<>, hle::guest_view<>>::call, "vgPathTransformedBounds");
    rows.add(0x1445, &Graphics<u32, s32>::call, "vgCreateFont");
    rows.add(0x1446, &Graphics<void, u32>::call, "vgDestroyFont");
    rows.add(0x1447, &Graphics<void, u32, u32, u32, bool, hle::guest_view<>, hle::guest_view<>>::call, "vgSetGlyphToPath");
    rows.add(0x1448, &Graphics<void, u32, u32, u32, hle::guest_view<>, hle::guest_view<>>::call, "vgSetGlyphToImage");
    rows.add(0x1449, &Graphics<void, u32, u32>::call, "vgClearGlyph");
    rows.add(0x144A, &Graphics<void, u32, u32, u32, bool>::call, "vgDrawGlyph");
    // The s32 is the number of glyphs and the length of the three arrays: glyph indices, then
    // horizontal and vertical adjustments. Either adjustment view may be null, which stands for no
    // adjustment along that axis, while the indices are required.
    rows.add(0x144B, &Graphics<void, u32, s32, hle::guest_view<>, hle::guest_view<>, hle::guest_view<>, u32, bool>::call, "vgDrawGlyphs");
    rows.add(0x144C, &Graphics<u32, u32>::call, "vgGetString");
    rows.add(0x144D, &Graphics<u32, u32, float, float, float, float>::call, "vguLine");
    rows.add(0x144E, &Graphics<u32, u32, hle::guest_view<>, s32, bool>::call, "vguPolygon");
    rows.add(0x144F, &Graphics<u32, u32, float, float, float, float>::call, "vguRect");
    rows.add(0x1450, &Graphics<u32, u32, float, float, float, float, float, float>::call, "vguRoundRect");
    rows.add(0x1451, &Graphics<u32, u32, float, float, float, float>::call, "vguEllipse");
    rows.add(0x1452, &Graphics<u32, u32, float, float, float, float, float, float, s32>::call, "vguArc");
    rows.add(0x1453, &Graphics<u32, float, float, float, float, float, float, float, float, hle::guest_view<>>::call, "vguComputeWarpQuadToSquare");
    rows.add(0x1454, &Graphics<u32, float, float, float, float, float, float, float, float, hle::guest_view<>>::call, "vguComputeWarpSquareToQuad");
    // The sixteen floats are two quadrilaterals of four corners with x and y each, 2 times 4 times
    // 2; the two rows above take only one, hence eight. The 9-float matrix goes out through the
    // view, because the u32 result is already used for the error code.
    rows.add(0x1455, &Graphics<u32, float, float, float, float, float, float, float, float, float, float, float, float, float, float, float, float, hle::guest_view<>>::call, "vguComputeWarpQuadToQuad");
    rows.add(0x1456, &Graphics<u32>::call, "vgCreatePaint");
    rows.add(0x1457, &Graphics<void>::call, "vgLoadIdentity");
    rows.add(0x1458, &Graphics<void, u32, u32>::call, "vgDrawPath");
    rows.add(0x1459, &Graphics<u32, u32, u32, hle::guest_view<>, s32, hle::guest_view<>>::call, "eglQueryProfilingDataNOK");
    rows.add(0x145A, &Graphics<void>::call, "vgFlush");
    rows.add(0x145B, &Graphics<void>::call, "vgFinish");
    // As with glGetError, reading the error resets it. The result is an s32 here and a u32 there,
    // so the two rows use different instantiations and a specialisation for one does not cover the
    // other.
    rows.add(0x145C, &Graphics<s32>::call, "vgGetError");
    rows.add(0x145D, &Graphics<s32, s32, s32>::call, "vgHardwareQuery");
}

} // namespace tavrin::dispatch
