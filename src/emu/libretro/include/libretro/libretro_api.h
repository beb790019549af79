/*
 * Fixes the binary contract through which a separately built frontend drives the core. The
 * frontend calls the exported functions, first handing over its callbacks through the setters, and
 * the core answers through those callbacks while an export runs. Requests that have no callback of
 * their own go through the environment callback as a command number and an untyped pointer, whose
 * real type depends on the command. Because no compiler checks the two sides against each other,
 * changing a value, a member's type or the order of members breaks them silently.
 */
#pragma once

// The libretro core interface, API version 1: the types, constants and
// callbacks the core uses, declared from the interface's documented values.
// A frontend and the core agree on these by layout and number only.

#include <cstddef>
#include <cstdint>

extern "C" {

#define RETRO_API_VERSION 1

// Environment commands.
#define RETRO_ENVIRONMENT_EXPERIMENTAL 0x10000
// Each command implies the type behind data: this one takes a retro_message, GET_VARIABLE a
// retro_variable, SET_HW_RENDER a retro_hw_render_callback. A wrong pairing still compiles.
#define RETRO_ENVIRONMENT_SET_MESSAGE 6
#define RETRO_ENVIRONMENT_GET_SYSTEM_DIRECTORY 9
#define RETRO_ENVIRONMENT_SET_INPUT_DESCRIPTORS 11
#define RETRO_ENVIRONMENT_SET_HW_RENDER 14
#define RETRO_ENVIRONMENT_GET_VARIABLE 15
#define RETRO_ENVIRONMENT_SET_VARIABLES 16
#define RETRO_ENVIRONMENT_GET_VARIABLE_UPDATE 17
#define RETRO_ENVIRONMENT_SET_SUPPORT_NO_GAME 18
#define RETRO_ENVIRONMENT_GET_LOG_INTERFACE 27
#define RETRO_ENVIRONMENT_GET_SAVE_DIRECTORY 31
#define RETRO_ENVIRONMENT_SET_GEOMETRY 37
// The flag is part of the number that is sent: 45 | 0x10000 is 0x1002D, and a plain 45 would be
// another command.
#define RETRO_ENVIRONMENT_GET_VFS_INTERFACE (45 | RETRO_ENVIRONMENT_EXPERIMENTAL)

// Input devices and their ids.
#define RETRO_DEVICE_NONE 0
#define RETRO_DEVICE_JOYPAD 1
#define RETRO_DEVICE_MOUSE 2
#define RETRO_DEVICE_KEYBOARD 3
#define RETRO_DEVICE_LIGHTGUN 4
#define RETRO_DEVICE_ANALOG 5
#define RETRO_DEVICE_POINTER 6

// The joypad ids run from 0 to 15 without a gap, so they fit arrays of 16 such as those sized by
// pad_button_count.
#define RETRO_DEVICE_ID_JOYPAD_B 0
#define RETRO_DEVICE_ID_JOYPAD_Y 1
#define RETRO_DEVICE_ID_JOYPAD_SELECT 2
#define RETRO_DEVICE_ID_JOYPAD_START 3
#define RETRO_DEVICE_ID_JOYPAD_UP 4
#define RETRO_DEVICE_ID_JOYPAD_DOWN 5
#define RETRO_DEVICE_ID_JOYPAD_LEFT 6
#define RETRO_DEVICE_ID_JOYPAD_RIGHT 7
#define RETRO_DEVICE_ID_JOYPAD_A 8
#define RETRO_DEVICE_ID_JOYPAD_X 9
#define RETRO_DEVICE_ID_JOYPAD_L 10
#define RETRO_DEVICE_ID_JOYPAD_R 11
#define RETRO_DEVICE_ID_JOYPAD_L2 12
#define RETRO_DEVICE_ID_JOYPAD_R2 13
#define RETRO_DEVICE_ID_JOYPAD_L3 14
#define RETRO_DEVICE_ID_JOYPAD_R3 15

// For the analog device the index picks the stick and the id picks the axis.
#define RETRO_DEVICE_INDEX_ANALOG_LEFT 0
#define RETRO_DEVICE_INDEX_ANALOG_RIGHT 1
#define RETRO_DEVICE_ID_ANALOG_X 0
#define RETRO_DEVICE_ID_ANALOG_Y 1

// Pointer positions are signed and relative to the picture, with 0 in the middle, so they must be
// scaled to pixels.
#define RETRO_DEVICE_ID_POINTER_X 0
#define RETRO_DEVICE_ID_POINTER_Y 1
#define RETRO_DEVICE_ID_POINTER_PRESSED 2

// Keyboard ids are key codes: ASCII for the main block, then the keypad.
#define RETROK_0 48
// Digits are contiguous, so a digit is the id minus the block's first: 55 - 48 and 263 - 256 both
// give 7.
#define RETROK_9 57
#define RETROK_KP0 256
#define RETROK_KP9 265
#define RETROK_KP_DIVIDE 267
#define RETROK_KP_MULTIPLY 268

#define RETRO_REGION_NTSC 0

// Passed to the video callback instead of pixels: the frame was rendered
// into the frontend's framebuffer.
#define RETRO_HW_FRAME_BUFFER_VALID (reinterpret_cast<void *>(static_cast<std::intptr_t>(-1)))

enum retro_log_level {
    RETRO_LOG_DEBUG = 0,
    RETRO_LOG_INFO = 1,
    RETRO_LOG_WARN = 2,
    RETRO_LOG_ERROR = 3,
    // The large value forces the enum to at least 32 bits, even where a compiler would pick a
    // smaller type.
    RETRO_LOG_DUMMY = 0x7FFFFFFF
};

// Formats as printf does, so text that may hold a percent sign has to be passed as an argument to
// "%s".
typedef void (*retro_log_printf_t)(enum retro_log_level level, const char *fmt, ...);

struct retro_log_callback {
    retro_log_printf_t log;
};

enum retro_hw_context_type {
    RETRO_HW_CONTEXT_NONE = 0,
    RETRO_HW_CONTEXT_OPENGL = 1,
    RETRO_HW_CONTEXT_OPENGLES2 = 2,
    RETRO_HW_CONTEXT_OPENGL_CORE = 3,
    RETRO_HW_CONTEXT_OPENGLES3 = 4,
    RETRO_HW_CONTEXT_OPENGLES_VERSION = 5,
    RETRO_HW_CONTEXT_VULKAN = 6,
    RETRO_HW_CONTEXT_DUMMY = 0x7FFFFFFF
};

typedef void (*retro_hw_context_reset_t)(void);
// The framebuffer can change between frames, so it is asked for again rather than kept.
typedef std::uintptr_t (*retro_hw_get_current_framebuffer_t)(void);
// A generic function pointer: it must be cast to the function's true type before it is called.
typedef void (*retro_proc_address_t)(void);
typedef retro_proc_address_t (*retro_hw_get_proc_address_t)(const char *sym);

// Filled from both sides during SET_HW_RENDER: the core sets the context type, its wishes and its
// reset and destroy hooks, and the frontend writes get_current_framebuffer and get_proc_address
// into the same structure.
struct retro_hw_render_callback {
    enum retro_hw_context_type context_type;
    // Can be called more than once; GL objects made in an earlier context are not valid in the new
    // one.
    retro_hw_context_reset_t context_reset;
    retro_hw_get_current_framebuffer_t get_current_framebuffer;
    retro_hw_get_proc_address_t get_proc_address;
    bool depth;
    bool stencil;
    bool bottom_left_origin;
    unsigned version_major;
    unsigned version_minor;
    bool cache_context;
    retro_hw_context_reset_t context_destroy;
    bool debug_context;
};

// For GET_VARIABLE the core sets key and the frontend sets value. For SET_VARIABLES it is an array
// closed by an entry of null pointers, where value holds a description, a semicolon and the
// choices split by "|", the default first.
struct retro_variable {
    const char *key;
    const char *value;
};

struct retro_input_descriptor {
    unsigned port;
    unsigned device;
    unsigned index;
    unsigned id;
    const char *description;
};

struct retro_message {
    const char *msg;
    // A duration in video frames: 180 is three seconds at 60 frames a second.
    unsigned frames;
};

// SET_GEOMETRY can change the base size and aspect but not raise the maximum, so the maximum has
// to cover the largest frame from the start.
struct retro_game_geometry {
    unsigned base_width;
    unsigned base_height;
    unsigned max_width;
    unsigned max_height;
    float aspect_ratio;
};

// The two rates set the audio due per frame: 44,100 / 60 is 735 stereo frames.
struct retro_system_timing {
    double fps;
    double sample_rate;
};

struct retro_system_av_info {
    struct retro_game_geometry geometry;
    struct retro_system_timing timing;
};

struct retro_system_info {
    const char *library_name;
    const char *library_version;
    // Extensions without dots, separated by "|".
    const char *valid_extensions;
    // When true, the core opens the content by path itself and cannot count on data in
    // retro_game_info.
    bool need_fullpath;
    bool block_extract;
};

struct retro_game_info {
    const char *path;
    const void *data;
    std::size_t size;
    const char *meta;
};

// Virtual file system, interface version 1.
#define RETRO_VFS_FILE_ACCESS_READ (1 << 0)
#define RETRO_VFS_FILE_ACCESS_WRITE (1 << 1)
// Combines to 3; without UPDATE_EXISTING, opening for writing discards what the file held.
#define RETRO_VFS_FILE_ACCESS_READ_WRITE (RETRO_VFS_FILE_ACCESS_READ | RETRO_VFS_FILE_ACCESS_WRITE)
#define RETRO_VFS_FILE_ACCESS_UPDATE_EXISTING (1 << 2)
#define RETRO_VFS_FILE_ACCESS_HINT_NONE 0
#define RETRO_VFS_SEEK_POSITION_START 0
#define RETRO_VFS_SEEK_POSITION_CURRENT 1
#define RETRO_VFS_SEEK_POSITION_END 2

struct retro_vfs_file_handle;

typedef const char *(*retro_vfs_get_path_t)(struct retro_vfs_file_handle *stream);
typedef struct retro_vfs_file_handle *(*retro_vfs_open_t)(const char *path, unsigned mode, unsigned hints);
typedef int (*retro_vfs_close_t)(struct retro_vfs_file_handle *stream);
typedef std::int64_t (*retro_vfs_size_t)(struct retro_vfs_file_handle *stream);
typedef std::int64_t (*retro_vfs_tell_t)(struct retro_vfs_file_handle *stream);
typedef std::int64_t (*retro_vfs_seek_t)(struct retro_vfs_file_handle *stream, std::int64_t offset,
                                         int seek_position);
// May deliver fewer bytes than len, and a negative result is an error, so the result must be
// checked before it is used as a count.
typedef std::int64_t (*retro_vfs_read_t)(struct retro_vfs_file_handle *stream, void *s, std::uint64_t len);
typedef std::int64_t (*retro_vfs_write_t)(struct retro_vfs_file_handle *stream, const void *s, std::uint64_t len);
typedef int (*retro_vfs_flush_t)(struct retro_vfs_file_handle *stream);
typedef int (*retro_vfs_remove_t)(const char *path);
typedef int (*retro_vfs_rename_t)(const char *old_path, const char *new_path);

// Functions are found by position, so the order of members is as binding as their signatures.
struct retro_vfs_interface {
    retro_vfs_get_path_t get_path;
    retro_vfs_open_t open;
    retro_vfs_close_t close;
    retro_vfs_size_t size;
    retro_vfs_tell_t tell;
    retro_vfs_seek_t seek;
    retro_vfs_read_t read;
    retro_vfs_write_t write;
    retro_vfs_flush_t flush;
    retro_vfs_remove_t remove;
    retro_vfs_rename_t rename;
};

// The core states the lowest version it needs, and the frontend fills iface when it can serve it.
struct retro_vfs_interface_info {
    std::uint32_t required_interface_version;
    struct retro_vfs_interface *iface;
};

// Callbacks the frontend hands to the core.
typedef bool (*retro_environment_t)(unsigned cmd, void *data);
// A null data repeats the last frame; pitch counts bytes, not pixels, from one row to the next.
typedef void (*retro_video_refresh_t)(const void *data, unsigned width, unsigned height, std::size_t pitch);
typedef void (*retro_audio_sample_t)(std::int16_t left, std::int16_t right);
// Counts stereo frames, not samples: 735 frames are 1470 values. The result is the number of
// frames taken.
typedef std::size_t (*retro_audio_sample_batch_t)(const std::int16_t *data, std::size_t frames);
typedef void (*retro_input_poll_t)(void);
typedef std::int16_t (*retro_input_state_t)(unsigned port, unsigned device, unsigned index, unsigned id);

// The core's exports.
#define RETRO_API __attribute__((visibility("default")))

// C linkage keeps these names unmangled, so the frontend can look them up in the loaded library.
RETRO_API unsigned retro_api_version(void);
RETRO_API void retro_set_environment(retro_environment_t cb);
RETRO_API void retro_set_video_refresh(retro_video_refresh_t cb);
RETRO_API void retro_set_audio_sample(retro_audio_sample_t cb);
RETRO_API void retro_set_audio_sample_batch(retro_audio_sample_batch_t cb);
RETRO_API void retro_set_input_poll(retro_input_poll_t cb);
RETRO_API void retro_set_input_state(retro_input_state_t cb);
RETRO_API void retro_get_system_info(struct retro_system_info *info);
RETRO_API void retro_get_system_av_info(struct retro_system_av_info *info);
RETRO_API void retro_init(void);
RETRO_API void retro_deinit(void);
RETRO_API void retro_set_controller_port_device(unsigned port, unsigned device);
RETRO_API void retro_reset(void);
// Called once per video frame; input is polled in here before its state is read.
RETRO_API void retro_run(void);
RETRO_API std::size_t retro_serialize_size(void);
RETRO_API bool retro_serialize(void *data, std::size_t size);
RETRO_API bool retro_unserialize(const void *data, std::size_t size);
RETRO_API void retro_cheat_reset(void);
RETRO_API void retro_cheat_set(unsigned index, bool enabled, const char *code);
RETRO_API bool retro_load_game(const struct retro_game_info *game);
RETRO_API bool retro_load_game_special(unsigned game_type, const struct retro_game_info *info,
                                       std::size_t num_info);
RETRO_API void retro_unload_game(void);
RETRO_API unsigned retro_get_region(void);
RETRO_API void *retro_get_memory_data(unsigned id);
RETRO_API std::size_t retro_get_memory_size(unsigned id);

} // extern "C"
