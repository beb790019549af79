// Pure recognition and matching; any thread. The request handlers run on the
// OS thread under the kernel lock and read the list under `list_mut`.
#include <services/applist/applist.h>
#include <services/applist/recognize.h>

#include <services/context.h>
#include <services/fs/fs.h>

#include <common/buffer.h>
#include <common/chunkyseri.h>
#include <common/cvt.h>
#include <common/log.h>
#include <config/config.h>
#include <kernel/ipc.h>
#include <kernel/kernel.h>
#include <kernel/session.h>
#include <kernel/svc/call_support.h>
#include <kernel/thread.h>
#include <system/epoc/cardinality.h>
#include <system/epoc/des_string.h>
#include <system/system.h>
#include <vfs/stream.h>
#include <vfs/vfs.h>

#include <algorithm>
#include <cstring>

namespace tavrin {

namespace epoc {

// Recognises the MIME type of data from its name and first twelve bytes, and finds the registered
// application that handles a type best. Requests that carry data, a file handle or a document all
// go through `recognize_data_impl`; those that need an application pass the type to
// `find_handler`, which searches the registrations under the list lock. A type travels to and from
// the guest as a fixed record whose info word holds its length. The list of supported types is
// served in two phases, first its size and then its bytes.
void applist_data_type::assign(std::string_view type) {
    // A type longer than the array is cut. Bytes behind a shorter one are left as they were, so
    // readers must go by the length in `info`.
    const std::size_t length = std::min<std::size_t>(type.size(), mime.size());
    std::memcpy(mime.data(), type.data(), length);
    // The low bits hold the length and the value 3 sits from bit 28 up: "text/html" has 9
    // characters and gives 0x30000009.
    info = (3u << 28) | static_cast<u32>(length);
}

// The length is the low 24 bits of `info`, capped at the array size because a record can come from
// the guest with any length in it.
std::string applist_data_type::type() const {
    return std::string(mime.data(), std::min<std::size_t>(info & 0xFFFFFF, mime.size()));
}

} // namespace epoc

namespace {

// Both sides are compared in the lookup form that paths use, not as raw text.
bool extension_is(const guest_path &ext, std::u16string_view wanted) {
    return ext.key() == guest_path::make_lookup_key(wanted);
}

// The order of tests decides: a markup or .xml extension settles the type before a byte is read,
// then come signatures in the first four bytes, then those needing all twelve. The result views a
// string literal, so it outlives the call. The stream is left wherever reading stopped.
std::string_view recognize_type(common::ro_stream &stream, const guest_path &path, s32 &confidence) {
    const guest_path ext = path.extension();
    confidence = recognition_probable;
    for (const char16_t *html : {u".html", u".htm", u".shtml", u".shtm", u".xhtml"}) {
        if (extension_is(ext, html)) {
            return "text/html";
        }
    }
    if (extension_is(ext, u".xml")) {
        return "text/xml";
    }
    // The array starts as zeros, so an empty or short stream leaves bytes that match no signature.
    std::array<u8, 12> b{};
    stream.seek(0, common::seek_where::beg);
    stream.read(b.data(), 4);
    // The three bytes read FWS, CWS or ZWS. Either the extension or the signature is enough.
    const bool flash_signature = (b[0] == 0x46 || b[0] == 0x43 || b[0] == 0x5A) && b[1] == 0x57 && b[2] == 0x53;
    if (extension_is(ext, u".swf") || flash_signature) {
        return "application/x-shockwave-flash";
    }
    if ((b[0] == 0xFF && (b[1] == 0xF2 || b[1] == 0xF3 || b[1] == 0xFB)) || std::memcmp(b.data(), "ID3", 3) == 0) {
        return "audio/mpeg";
    }
    // This continues at offset 4, where the first read ended, and fills the array. A test through
    // `at` must end within these twelve bytes; "ftypmp42" at 4 uses the last of them.
    stream.read(b.data() + 4, 8);
    const auto at = [&](std::size_t offset, const char *text) {
        return std::memcmp(b.data() + offset, text, std::strlen(text)) == 0;
    };
    // Only the three signatures that follow are reported as certain; the value is set back to
    // probable after them.
    confidence = recognition_certain;
    // Bytes 4 to 7 are not compared: they hold the RIFF chunk size, which differs from file to
    // file.
    if (at(0, "RIFF") && at(8, "WAVE")) {
        return "audio/wav";
    }
    // The line feed at offset 5 separates this from the wideband header "#!AMR-WB", which has a
    // hyphen there and is left to the next test.
    if (at(0, "#!AM") && b[4] == 'R' && b[5] == 0x0A) {
        return "audio/amr";
    }
    if (at(0, "#!AM") && at(4, "R-WB") && b[8] == 0x0A) {
        return "audio/amr-wb";
    }
    confidence = recognition_probable;
    // These two bytes are a weak sign alone, so the extension must agree as well.
    if (extension_is(ext, u".rng") && b[0] >= 1 && b[0] <= 3 && (b[1] == 0x4A || b[1] == 0x4B)) {
        return "application/vnd.nokia.ringing-tone";
    }
    if (at(4, "ftypmp42")) {
        return "video/mp4";
    }
    // The fallback is a type like any other here; `get_app_for_document_impl` treats it as not
    // recognised.
    return "application/octet-stream";
}

} // namespace

epoc::data_recognition_result recognize_data_impl(common::ro_stream &stream, const guest_path &path) {
    epoc::data_recognition_result result;
    result.type.assign(recognize_type(stream, path, result.confidence));
    return result;
}

// Matches without recursion by remembering only the latest star. For "a*bc" and "abbc" the star
// first takes nothing, b matches, then c fails against the second b; the star takes one more
// character and "bc" matches the rest.
bool match_mime_pattern(std::string_view pattern, std::string_view subject) {
    std::size_t p = 0;
    std::size_t s = 0;
    std::size_t star = std::string_view::npos;
    std::size_t star_subject = 0;
    while (s < subject.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == subject[s])) {
            ++p;
            ++s;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            star_subject = s;
        } else if (star != std::string_view::npos) {
            // On a mismatch the pattern goes back to just after the star, and the star swallows
            // one more character of the subject.
            p = star + 1;
            s = ++star_subject;
        } else {
            return false;
        }
    }
    // Stars left at the end may match nothing, so "audio*" accepts "audio". Anything else left
    // over makes the match fail.
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

// Returns the UID of the registration with the highest effective priority, or `default_uid` when
// none matches or the winner's UID is 0. The result is a plain number, so nothing refers to the
// list after the call.
u32 find_data_type_handler(const std::vector<apa_app_registry> &regs, std::string_view mime, u32 default_uid) {
    s32 best = -32768;
    const apa_app_registry *winner = nullptr;
    for (const apa_app_registry &reg : regs) {
        for (const data_type &t : reg.data_types) {
            s32 effective = 0;
            if (t.type == mime) {
                // A pattern may stand on either side. Such a match ranks one below its priority,
                // so at priority 10 an exact type counts 10 and a pattern 9. The value 0xFFF9 is
                // kept whole as 65529; narrowed to 16 bits it would turn negative and lose to
                // ordinary priorities.
                effective = t.priority;
            } else if (match_mime_pattern(t.type, mime) || match_mime_pattern(mime, t.type)) {
                effective = t.priority == 0xFFF9 ? 0xFFF9 : static_cast<s16>(t.priority - 1);
            } else {
                continue;
            }
            // The comparison is strict, so on a tie the registration earlier in the list stays.
            if (effective > best) {
                best = effective;
                winner = &reg;
            }
            // The first type that matches settles this registration; its later types are not
            // looked at, even an exact one after a pattern.
            break;
        }
    }
    return (winner && winner->uid != 0) ? winner->uid : default_uid;
}

// Writes the count and then each type. The same function serves the measuring and the writing
// pass, which keeps the size announced in phase 1 equal to what phase 2 writes.
bool serialize_supported_data_types(common::chunkyseri &seri) {
    utils::cardinality count(static_cast<u32>(recog_mime_types.size()));
    if (!count.serialize(seri)) {
        return false;
    }
    for (std::string_view type : recog_mime_types) {
        // `absorb_des_string` is given a mutable string, so each constant is copied first.
        std::string text(type);
        if (!epoc::absorb_des_string(text, seri, false)) {
            return false;
        }
    }
    return true;
}

// ------------------------------------------------------------------ requests

namespace {

std::u16string extension_type(const guest_path &path) {
    const guest_path ext = path.extension();
    if (ext.empty()) {
        return u"UNK";
    }
    if (extension_is(ext, u".swf")) {
        return u"application/x-shockwave-flash";
    }
    // Dropping the first character, the dot, relies on the check for an empty extension above.
    std::u16string text = ext.text().substr(1);
    for (char16_t &c : text) {
        if (c >= u'a' && c <= u'z') {
            c = static_cast<char16_t>(c - u'a' + u'A');
        }
    }
    return text;
}

} // namespace

// Takes `list_mut` itself. The mutex is not recursive, so a caller must not already hold it.
u32 applist_server::find_handler(std::string_view mime, u32 default_uid) {
    const std::lock_guard<std::mutex> guard(list_mut);
    return find_data_type_handler(regs, mime, default_uid);
}

// Resolves the session handle for the requesting thread, then asks the file server for the file
// within that session. Null covers a missing argument, a handle that is not a session, no file
// server and an unknown file. The file stays the client's: callers here do not close it.
file *applist_server::client_file(service::ipc_context *ctx, int session_index, int file_index) {
    const auto session_handle = ctx->get_argument_value<u32>(session_index);
    const auto file_handle = ctx->get_argument_value<u32>(file_index);
    if (!session_handle || !file_handle) {
        return nullptr;
    }
    auto *ss = dynamic_cast<service::session *>(kern->get_kernel_obj_raw(*session_handle, ctx->msg->own_thr));
    if (!ss) {
        return nullptr;
    }
    // The file server is looked up by its version-dependent name on first need and kept in `fs`
    // for later requests.
    if (!fs) {
        fs = kern->get_by_name_and_type<fs_server>(
            epoc::fs::get_server_name_through_epocver(static_cast<epocver>(kern->get_epoc_version())),
            kernel::object_type::server);
    }
    return fs ? fs->get_file(ss->unique_id(), *file_handle) : nullptr;
}

void applist_server::recognize_data(service::ipc_context *ctx) {
    const u8 *data = ctx->get_descriptor_argument_ptr(2);
    const std::size_t size = ctx->get_argument_data_size(2);
    // No data is accepted when the size is 0 too; recognition then rests on the name alone.
    if (!data && size) {
        ctx->complete(epoc::error::argument);
        return;
    }
    const auto name = ctx->get_argument_value<std::u16string>(1);
    const guest_path path = name ? guest_path::try_from_utf16(*name).value_or(guest_path()) : guest_path();
    common::ro_buf_stream stream(data, data ? size : 0);
    const auto result = recognize_data_impl(stream, path);
    ctx->write_data_to_descriptor_argument(0, result);
    ctx->complete(epoc::error::none);
}

void applist_server::recognize_data_by_file_handle(service::ipc_context *ctx) {
    file *f = client_file(ctx, 1, 2);
    if (!f) {
        ctx->complete(epoc::error::argument);
        return;
    }
    // Recognition moves the position of the client's own open file, so it is saved here and put
    // back afterwards.
    const u64 position = f->tell();
    ro_file_stream stream(f);
    const auto result = recognize_data_impl(stream, f->file_name());
    f->seek(static_cast<s64>(position), file_seek_mode::beg);
    ctx->write_data_to_descriptor_argument(0, result);
    ctx->complete(epoc::error::none);
}

void applist_server::get_app_for_data_type(service::ipc_context *ctx) {
    const auto record = ctx->get_argument_data_from_descriptor<epoc::applist_data_type>(0, true);
    // The argument must be exactly one record long, and its stated length must not exceed 256.
    if (!record || ctx->get_argument_data_size(0) != sizeof(epoc::applist_data_type) ||
        (record->info & 0xFFFFFF) > 256) {
        ctx->complete(epoc::error::argument);
        return;
    }
    // The UID sent in the record is the answer when no registration handles the type.
    const u32 uid = find_handler(record->type(), record->uid);
    ctx->complete(ctx->write_data_to_descriptor_argument<u32>(1, uid) ? epoc::error::none : epoc::error::argument);
}

void applist_server::get_app_for_document_impl(service::ipc_context *ctx, const guest_path &path) {
    epoc::app_for_document_result result;
    std::string mime;
    io_system *io = sys ? sys->get_io_system() : kern->get_io_system();
    // A file that cannot be opened is no error: `mime` stays empty and the branch for unrecognised
    // types answers.
    if (auto f = io ? io->open_file(path, open_mode_read | open_mode_binary) : nullptr) {
        ro_file_stream stream(f.get());
        mime = recognize_data_impl(stream, path).type.type();
        f->close();
    }
    if (mime.empty() || mime == "application/octet-stream") {
        const config::state *conf = sys ? sys->get_config() : nullptr;
        // Without a configuration, detection counts as enabled. The type is then made from the
        // extension, such as "DOC" for report.doc, and no application is searched for.
        if (!conf || conf->mime_detection) {
            LOG_TRACE(service_applist, "AppList::AppForDocument datatype stubbed with file extension");
            result.type.assign(common::ucs2_to_utf8(extension_type(path)));
        } else {
            LOG_TRACE(service_applist, "AppList::AppForDocument datatype left empty!");
        }
    } else {
        result.type.assign(mime);
        result.uid = find_handler(mime, 0);
    }
    const int v = kern->get_epoc_version();
    if (v > 3) {
        // Versions 4 and 5 take the whole record in argument 1, later ones in argument 0. Up to
        // version 3 the UID and the type go separately into arguments 1 and 2.
        const bool written = ctx->write_data_to_descriptor_argument(v <= 5 ? 1 : 0, result);
        ctx->complete(written ? epoc::error::none : epoc::error::argument);
        return;
    }
    const bool written =
        ctx->write_data_to_descriptor_argument<u32>(1, result.uid) && ctx->write_data_to_descriptor_argument(2, result.type);
    ctx->complete(written ? epoc::error::none : epoc::error::argument);
}

void applist_server::get_app_for_document(service::ipc_context *ctx) {
    const auto path = ctx->get_path_argument(kern->get_epoc_version() < 6 ? 0 : 2);
    if (!path) {
        ctx->complete(epoc::error::argument);
        return;
    }
    get_app_for_document_impl(ctx, *path);
}

void applist_server::get_app_for_document_by_file_handle(service::ipc_context *ctx) {
    file *f = client_file(ctx, 2, 3);
    if (!f) {
        ctx->complete(epoc::error::argument);
        return;
    }
    // Only the name is taken from the handle. The document is opened afresh by path, so the
    // client's file position does not move.
    get_app_for_document_impl(ctx, f->file_name());
}

void applist_server::get_app_executable_name_given_document(service::ipc_context *ctx) {
    const auto name = ctx->get_argument_value<std::u16string>(2);
    const u8 *data = ctx->get_descriptor_argument_ptr(3);
    const std::size_t size = ctx->get_argument_data_size(3);
    if (!name || (!data && size)) {
        ctx->complete(epoc::error::argument);
        return;
    }
    common::ro_buf_stream stream(data, data ? size : 0);
    const auto result = recognize_data_impl(stream, guest_path::try_from_utf16(*name).value_or(guest_path()));
    // `get_app_executable_name` takes over the request from here, so this handler does not
    // complete it; UID 0 stands for no handler found.
    get_app_executable_name(ctx, find_handler(result.type.type(), 0));
}

// Measures the list without writing it. Up to version 3 the size goes into argument 0; later
// versions receive it as the completion code.
void applist_server::get_supported_data_types_phase1(service::ipc_context *ctx) {
    common::chunkyseri measure(nullptr, 0, common::seri_mode::measure);
    serialize_supported_data_types(measure);
    const u32 size = static_cast<u32>(measure.size());
    if (kern->get_epoc_version() <= 3) {
        ctx->complete(ctx->write_data_to_descriptor_argument<u32>(0, size) ? epoc::error::none : epoc::error::argument);
        return;
    }
    ctx->complete(static_cast<int>(size));
}

void applist_server::get_supported_data_types_phase2(service::ipc_context *ctx) {
    u8 *data = ctx->get_descriptor_argument_ptr(0, hle::guest_access::write);
    const std::size_t capacity = ctx->get_argument_max_data_size(0);
    if (!data || capacity == 0) {
        ctx->complete(epoc::error::argument);
        return;
    }
    common::chunkyseri measure(nullptr, 0, common::seri_mode::measure);
    serialize_supported_data_types(measure);
    // Capacity is the descriptor's maximum, not its current length. If the list does not fit,
    // nothing is written and the request ends with `overflow`.
    if (capacity < measure.size()) {
        ctx->complete(epoc::error::overflow);
        return;
    }
    std::vector<u8> bytes(static_cast<std::size_t>(measure.size()));
    common::chunkyseri writer(bytes.data(), bytes.size(), common::seri_mode::write);
    serialize_supported_data_types(writer);
    ctx->write_data_to_descriptor_argument(0, bytes.data(), static_cast<u32>(bytes.size()));
    ctx->complete(epoc::error::none);
}

} // namespace tavrin
