#pragma once

// The application list's built-in recogniser and the matching of a MIME type
// against the data types applications declare. Pure functions: any thread.

#include <services/applist/registry.h>

#include <common/path.h>
#include <common/types.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::common {
class chunkyseri;
class ro_stream;
} // namespace tavrin::common

namespace tavrin {

namespace epoc {

// The guest's data-type record.
struct applist_data_type {
    u32 info = 3u << 28; // a modifiable buffer descriptor, length in bytes
    u32 max_length = 256;
    std::array<char, 256> mime{};
    u32 uid = 0;

    void assign(std::string_view type);
    std::string type() const;
};
static_assert(sizeof(applist_data_type) == 268);

struct data_recognition_result {
    applist_data_type type;
    s32 confidence = 0;
};
static_assert(sizeof(data_recognition_result) == 272);

struct app_for_document_result {
    u32 uid = 0;
    applist_data_type type;
};
static_assert(sizeof(app_for_document_result) == 272);

} // namespace epoc

inline constexpr s32 recognition_certain = 0x7FFFFFFF;
inline constexpr s32 recognition_probable = 100;

// The types the recogniser reports as supported, in their order.
inline constexpr std::array<std::string_view, 13> recog_mime_types = {"image/png", "image/jpeg", "image/bmp",
    "audio/wav", "audio/mpeg", "audio/amr", "audio/amr-wb", "application/vnd.nokia.ringing-tone", "video/mp4",
    "text/html", "text/xml", "application/x-shockwave-flash", "application/octet-stream"};

// From the name's extension and the first twelve bytes of the data.
epoc::data_recognition_result recognize_data_impl(common::ro_stream &stream, const guest_path &path);

// "*" any run, "?" one byte; the whole subject must match.
bool match_mime_pattern(std::string_view pattern, std::string_view subject);

// The UID of the registration that declares the type with the highest
// priority (exact, or a pattern either way at one less); `default_uid` when
// none does.
u32 find_data_type_handler(const std::vector<apa_app_registry> &regs, std::string_view mime, u32 default_uid);

bool serialize_supported_data_types(common::chunkyseri &seri);

} // namespace tavrin
