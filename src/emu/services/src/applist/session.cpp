// The application list's guest requests. Threads: the OS thread inside the
// IPC send, under the kernel lock; the registration list is read under the
// server's `list_mut`, as the registry scan may run beside.
#include <services/applist/applist.h>

#include <services/applist/registration.h>
#include <services/context.h>

#include <common/byte_reader.h>
#include <common/chunkyseri.h>
#include <common/cvt.h>
#include <common/log.h>
#include <kernel/ipc.h>
#include <kernel/kernel.h>
#include <kernel/libmanager.h>
#include <kernel/state_archive.h>
#include <kernel/svc/call_support.h>
#include <system/epoc/des_string.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace tavrin {

namespace {

// Four bytes of kind and length, four of maximum length, then 2 bytes for each 16-bit unit;
// put_buffer_descriptor writes that layout.
constexpr std::size_t text_descriptor_size = 8 + 2 * apa_max_text_length;
constexpr std::u16string_view host_launch_executable = u"native://TAVRIN_HostLaunch.exe";
constexpr std::u16string_view mapped_prefix = u"MappedExecutable";
constexpr std::u16string_view mapped_suffix = u".mapper";

// A modifiable buffer descriptor (kind 3) holding `text`, `max` units long.
void put_buffer_descriptor(std::vector<u8> &out, std::size_t at, const std::u16string &text, std::size_t max) {
    const std::size_t length = std::min(text.size(), max);
    // The kind sits in the top four bits and the length in the 28 below: five units give
    // 0x30000005.
    const u32 info = (3u << 28) | static_cast<u32>(length);
    const u32 max_length = static_cast<u32>(max);
    std::memcpy(out.data() + at, &info, 4);
    std::memcpy(out.data() + at + 4, &max_length, 4);
    for (std::size_t i = 0; i < length; ++i) {
        const u16 unit = text[i];
        std::memcpy(out.data() + at + 8 + 2 * i, &unit, 2);
    }
}

// Neither helper grows out: the caller sizes it first, and the four bytes from at must lie within
// it.
void put_word(std::vector<u8> &out, std::size_t at, u32 value) { std::memcpy(out.data() + at, &value, 4); }

std::string utf8(const std::u16string &s) { return common::ucs2_to_utf8(s); }

} // namespace

// The UID takes the first 4 bytes and the three descriptors follow back to back, so the offsets
// depend on text_descriptor_size. The block starts as zeros, which leaves the unfilled part of
// each text zero, and its size must cover 4 + 3 * text_descriptor_size.
std::vector<u8> app_info_block(const apa_app_registry &reg) {
    std::vector<u8> out(apa_app_info_block_size, 0);
    put_word(out, 0, reg.uid);
    put_buffer_descriptor(out, 4, reg.full_name, apa_max_text_length);
    put_buffer_descriptor(out, 4 + text_descriptor_size, reg.caption, apa_max_text_length);
    put_buffer_descriptor(out, 4 + 2 * text_descriptor_size, reg.short_caption, apa_max_text_length);
    return out;
}

std::vector<u8> capability_block(const apa_capability &caps) {
    std::vector<u8> out(apa_capability_block_size, 0);
    put_word(out, 0, static_cast<u32>(caps.embeddability));
    put_word(out, 4, static_cast<u32>(caps.supports_new_file));
    put_word(out, 8, static_cast<u32>(caps.is_hidden));
    put_word(out, 12, static_cast<u32>(caps.launch_in_background));
    // The descriptor runs from 16 up to the flags at 56: 8 bytes of header and room for 16 units.
    // A larger apa_max_group_name_length would let the flags overwrite the end of a long name.
    put_buffer_descriptor(out, 16, caps.group_name, apa_max_group_name_length);
    put_word(out, 56, caps.flags);
    return out;
}

// A negative mode accepts every record. One without views counts as supporting mode 0 alone, so it
// passes a query for 0 and fails one for 1.
bool supports_screen_mode(const apa_app_registry &reg, s32 mode) {
    if (mode < 0) {
        return true;
    }
    if (reg.view_datas.empty()) {
        return mode == 0;
    }
    return std::any_of(reg.view_datas.begin(), reg.view_datas.end(),
        [mode](const view_data &v) { return v.screen_mode == mode; });
}

// Groups the system versions: below 4 gives -3, 4 and 5 give -2, 6 gives -1 and later ones 0.
// fetch() picks its opcode tables at the same boundaries, so a change to one calls for a look at
// the other.
int applist_server::legacy_level() const {
    const int v = kern->get_epoc_version();
    if (v < 4) {
        return -3;
    }
    if (v <= 5) {
        return -2;
    }
    return v == 6 ? -1 : 0;
}

void applist_server::connect(service::ipc_context &ctx) {
    service::connect_typical_session<applist_session>(*this, ctx);
}

// Returns whether the record was listed; commit_registry turns down an unchanged file or one whose
// UID a better record holds. The commit, the sort and the new index all happen under one hold of
// list_mut.
bool applist_server::add_registration(apa_app_registry reg) {
    ensure_initialised();
    const std::lock_guard<std::mutex> guard(list_mut);
    // As a scan does: the record's icons are held with its commit, and
    // given back when no listed record names them.
    hold_icons(reg);
    const bool added = commit_registry(regs, regs_index_, std::move(reg));
    release_unlisted_icons();
    // A refused commit may have erased a record, but that leaves the rest in order and
    // commit_registry has rebuilt the index itself. An accepted one appends at the end, so the
    // list is sorted by UID again and the positions taken anew.
    if (added) {
        tavrin::sort_registry_list(regs);
        regs_index_.rebuild(regs);
    }
    return added;
}

// Saving and loading take this same path, so the order of the visits is the layout of the saved
// state and both directions stay matched.
void applist_server::snapshot_state(kernel::state_archive &archive) {
    service::typical_server::snapshot_state(archive);
    const std::lock_guard<std::mutex> guard(list_mut);
    archive.visit(regs);
    regs_index_.rebuild(regs);
    archive.visit(host_launch_names);
    archive(state_flags);
    // The icons held go with the records that name them: the bitmaps' own
    // counts are restored with the font and bitmap server, so a restored
    // record's icons are held (and given back when it goes) again, and an
    // icon held since the save is not given back a second time.
    std::vector<u32> held(held_icons_.begin(), held_icons_.end());
    // An unordered set has no fixed iteration order; sorting makes equal sets produce equal saved
    // data.
    std::sort(held.begin(), held.end());
    archive.visit(held);
    if (archive.is_loading()) {
        held_icons_ = std::unordered_set<u32>(held.begin(), held.end());
    }
}

// Adds two values per listed record, in list order, so a record added, removed or updated with a
// new time changes the shape.
void applist_server::snapshot_shape(std::vector<u64> &shape) {
    service::typical_server::snapshot_shape(shape);
    const std::lock_guard<std::mutex> guard(list_mut);
    for (const apa_app_registry &r : regs) {
        shape.push_back(r.uid);
        shape.push_back(r.last_rsc_modified);
    }
}

// The filter and the position are saved together, so an enumeration begun before a save goes on
// from the same place after a load.
void applist_session::snapshot_state(kernel::state_archive &archive) {
    service::typical_session::snapshot_state(archive);
    archive(index, attribute_mask, attribute_value, screen_mode, method);
    archive(change_notify);
}

std::size_t applist_server::registration_count() const {
    const std::lock_guard<std::mutex> guard(list_mut);
    return regs.size();
}

void applist_server::get_app_info(service::ipc_context *ctx) {
    const u32 uid = ctx->get_argument_value<u32>(0).value_or(0);
    const auto reg = find_registration(uid);
    if (!reg) {
        ctx->complete(epoc::error::not_found);
        return;
    }
    apa_app_registry shown = *reg;
    if (const std::u16string host = host_launch_name(uid); !host.empty()) {
        // A host name Foo becomes MappedExecutable_Foo.mapper.
        // get_native_executable_name_if_non_native recognises that prefix and suffix when a client
        // asks about the name, so both must keep to the same constants.
        assign_des_text(shown.full_name,
            std::u16string(mapped_prefix) + u"_" + host + std::u16string(mapped_suffix), apa_max_text_length);
    }
    const auto block = app_info_block(shown);
    ctx->write_data_to_descriptor_argument(1, block.data(), static_cast<u32>(block.size()));
    ctx->complete(epoc::error::none);
}

// The argument positions are parameters because the opcode tables choose them; the rows here pass
// 1 for the UID and 0 for the output.
void applist_server::get_capability(service::ipc_context *ctx, int uid_index, int out_index) {
    const auto reg = find_registration(ctx->get_argument_value<u32>(uid_index).value_or(0));
    if (!reg) {
        ctx->complete(epoc::error::not_found);
        return;
    }
    const auto block = capability_block(reg->caps);
    ctx->write_data_to_descriptor_argument(out_index, block.data(), static_cast<u32>(block.size()), nullptr, true);
    ctx->complete(epoc::error::none);
}

// Records flagged not_counted are left out, so the reply can be lower than registration_count().
void applist_server::app_count(service::ipc_context *ctx) {
    const std::lock_guard<std::mutex> guard(list_mut);
    const auto counted = std::count_if(regs.begin(), regs.end(),
        [](const apa_app_registry &r) { return (r.caps.flags & apa_capability::not_counted) == 0; });
    ctx->complete(static_cast<int>(counted));
}

void applist_server::app_language(service::ipc_context *ctx) {
    s32 lang = kern->get_current_language();
    if (lang == 100 || lang < 1) {
        lang = 1;
    }
    ctx->write_data_to_descriptor_argument<s32>(1, lang);
    ctx->complete(epoc::error::none);
}

// The completion code is the answer itself: the screen number, or not_found for an unknown UID.
void applist_server::default_screen_number(service::ipc_context *ctx) {
    const auto reg = find_registration(ctx->get_argument_value<u32>(0).value_or(0));
    ctx->complete(reg ? static_cast<int>(reg->default_screen_number) : epoc::error::not_found);
}

// A readable name is accepted without a lookup; 0 is the reply only when the name argument cannot
// be read.
void applist_server::is_accepted_to_run(service::ipc_context *ctx) {
    const auto name = ctx->get_argument_value<std::u16string>(0);
    if (!name) {
        ctx->complete(0);
        return;
    }
    LOG_TRACE(service_applist, "Asking permission to launch: {}, accepted", utf8(*name));
    ctx->complete(1);
}

void applist_server::get_preferred_buf_size(service::ipc_context *ctx) {
    LOG_TRACE(service_applist, "AppList::GetPreferredBufSize stubbed to 0");
    ctx->complete(epoc::error::none);
}

void applist_server::app_info_provided_by_reg_file(service::ipc_context *ctx) {
    const auto reg = find_registration(ctx->get_argument_value<u32>(0).value_or(0));
    if (!reg) {
        ctx->complete(epoc::error::not_found);
        return;
    }
    const u8 provided = reg->rsc_path.empty() ? 0 : 1;
    ctx->write_data_to_descriptor_argument<u8>(1, provided);
    ctx->complete(epoc::error::none);
}

void applist_server::get_app_owned_files(service::ipc_context *ctx) {
    auto reg = find_registration(ctx->get_argument_value<u32>(0).value_or(0));
    if (!reg) {
        ctx->complete(epoc::error::not_found);
        return;
    }
    const s32 client_size = ctx->get_argument_value<s32>(1).value_or(0);
    const s64 required = 4 + 520 * static_cast<s64>(reg->ownership_list.size());
    // A buffer too small gets the needed size as the completion code and no data. Two owned files
    // need 4 + 2 * 520 = 1044 bytes, so a client offering 1000 is answered 1044 and can ask again.
    if (client_size < required) {
        ctx->complete(static_cast<int>(required));
        return;
    }
    // One routine serves both passes, so the size measured and the bytes written cannot drift
    // apart.
    const auto absorb = [&](common::chunkyseri &seri) {
        u32 count = static_cast<u32>(reg->ownership_list.size());
        seri.absorb(count);
        for (std::u16string &name : reg->ownership_list) {
            epoc::absorb_des_string(name, seri, true);
        }
    };
    common::chunkyseri measure(nullptr, 0, common::seri_mode::measure);
    absorb(measure);
    std::vector<u8> bytes(static_cast<std::size_t>(measure.size()));
    common::chunkyseri writer(bytes.data(), bytes.size(), common::seri_mode::write);
    absorb(writer);
    ctx->write_data_to_descriptor_argument(2, bytes.data(), static_cast<u32>(bytes.size()));
    ctx->complete(epoc::error::none);
}

// The test is whether the library manager can load the file. A failed load is a normal answer of 0
// with no error; only an unreadable path argument fails the request.
void applist_server::is_program(service::ipc_context *ctx) {
    const auto path = ctx->get_path_argument(0);
    if (!path) {
        ctx->complete(epoc::error::argument);
        return;
    }
    hle::lib_manager *libs = kern->get_lib_manager();
    const u32 program = (libs && libs->load(*path)) ? 1 : 0;
    ctx->write_data_to_descriptor_argument<u32>(1, program);
    ctx->complete(epoc::error::none);
}

void applist_server::get_native_executable_name_if_non_native(service::ipc_context *ctx) {
    const auto path = ctx->get_path_argument(1);
    if (!path) {
        ctx->complete(epoc::error::argument);
        return;
    }
    const std::u16string prefix_key = guest_path::make_lookup_key(mapped_prefix);
    // The prefix is turned into a lookup key because it is compared with path->key(); the suffix
    // is searched for in the path itself and may stand anywhere in it.
    if (path->key().starts_with(prefix_key) && path->find(std::u16string(mapped_suffix).c_str()) != guest_path::npos) {
        ctx->write_arg(0, std::u16string(host_launch_executable));
        ctx->complete(epoc::error::none);
        return;
    }
    hle::lib_manager *libs = kern->get_lib_manager();
    // The outcome of the load changes the log alone: in both cases argument 0 is set to length
    // zero and the request succeeds.
    if (!libs || !libs->load(*path)) {
        LOG_TRACE(service_applist, "The file requested is non-native! Stubbed");
    }
    ctx->set_descriptor_argument_length(0, 0);
    LOG_TRACE(service_applist, "No opaque data is written (stubbed).");
    ctx->complete(epoc::error::none);
}

// A UID with a host launch name is answered first, with the launcher in argument 0 and the host
// name in argument 1, even if a registration exists. Otherwise argument 1 alone receives the
// registered full name.
void applist_server::get_app_executable_name(service::ipc_context *ctx, u32 uid) {
    if (const std::u16string host = host_launch_name(uid); !host.empty()) {
        const bool written = ctx->write_arg(0, std::u16string(host_launch_executable)) && ctx->write_arg(1, host);
        ctx->complete(written ? epoc::error::none : epoc::error::bad_descriptor);
        return;
    }
    const auto reg = find_registration(uid);
    if (!reg) {
        ctx->complete(epoc::error::not_found);
        return;
    }
    ctx->complete(ctx->write_arg(1, reg->full_name) ? epoc::error::none : epoc::error::bad_descriptor);
}

void applist_server::get_app_executable_name_given_app_uid(service::ipc_context *ctx) {
    get_app_executable_name(ctx, ctx->get_argument_value<u32>(2).value_or(0));
}

// Returns the block of the first match at or after from, with the position to continue at: a match
// at 3 returns 4. The block is built while the lock is held, so the caller needs no access to the
// list afterwards.
std::optional<std::pair<u64, std::vector<u8>>> applist_server::next_app_after(u64 from, s32 mode, u32 mask,
    u32 value) {
    const std::lock_guard<std::mutex> guard(list_mut);
    for (u64 i = from; i < regs.size(); ++i) {
        const apa_app_registry &r = regs[i];
        // With mask 6 and value 2, flags 3 match as 3 & 6 is 2, and flags 7 do not. Mask 0 with
        // value 0 lets all flags through, while a value with bits outside the mask matches none.
        if (supports_screen_mode(r, mode) && (r.caps.flags & mask) == value) {
            return std::make_pair(i + 1, app_info_block(r));
        }
    }
    return std::nullopt;
}

applist_session::applist_session(service::typical_server *svr, u64 client_ss_uid, epoc::version client_version)
    : service::typical_session(svr, client_ss_uid, client_version) {}

applist_server *applist_session::owner() const { return static_cast<applist_server *>(server); }

// Starts an enumeration and has to come before get_next_app, which answers not_ready while method
// is none. Missing arguments become 0: screen mode 0 and a mask that lets all flags through.
void applist_session::get_filtered_apps_by_flags(service::ipc_context *ctx) {
    screen_mode = ctx->get_argument_value<s32>(0).value_or(0);
    attribute_mask = ctx->get_argument_value<u32>(1).value_or(0);
    attribute_value = ctx->get_argument_value<u32>(2).value_or(0);
    method = app_filter_method::by_flags;
    index = 0;
    ctx->complete(epoc::error::none);
}

void applist_session::get_next_app(service::ipc_context *ctx) {
    if (method == app_filter_method::none) {
        ctx->complete(epoc::error::not_ready);
        return;
    }
    const auto next = owner()->next_app_after(index, screen_mode, attribute_mask, attribute_value);
    if (!next) {
        // At the end the position moves to the list's length, so repeated calls keep answering
        // not_found while the list does not grow. Setting the filter again starts over from 0.
        index = owner()->registration_count();
        ctx->complete(epoc::error::not_found);
        return;
    }
    index = next->first;
    ctx->write_data_to_descriptor_argument(1, next->second.data(), static_cast<u32>(next->second.size()));
    ctx->complete(epoc::error::none);
}

// One request per session can be waiting; a second is refused with in_use. A non-zero argument 0
// completes at once.
void applist_session::set_list_change_notify(service::ipc_context *ctx) {
    if (!change_notify.empty()) {
        ctx->complete(epoc::error::in_use);
        return;
    }
    if (ctx->get_argument_value<s32>(0).value_or(0) != 0) {
        ctx->complete(epoc::error::none);
        return;
    }
    // ctx is not completed on this path: the client's status and thread are kept, and its request
    // stays pending until change_notify is completed.
    change_notify = kernel::notify_info(ctx->msg->request_sts, ctx->msg->own_thr);
}

void applist_session::cancel_list_change_notify(service::ipc_context *ctx) {
    change_notify.complete(epoc::error::cancelled);
    ctx->complete(epoc::error::none);
}

namespace {

using session_handler = void (*)(applist_session &, applist_server &, service::ipc_context *);

// call is a plain function pointer, so only lambdas without captures fit; that also lets the
// tables be constexpr.
struct opcode_row {
    s32 opcode;
    session_handler call;
    const char *name;
};

#define APPLIST_SERVER_CALL(fn) [](applist_session &, applist_server &s, service::ipc_context *c) { s.fn(c); }
#define APPLIST_SESSION_CALL(fn) [](applist_session &ss, applist_server &, service::ipc_context *c) { ss.fn(c); }

// For versions up to 3. Numbers are not shared between tables: 17 is IsProgram here and
// AppForDocument in table_epoc80, so a row must not be copied across by its number.
constexpr opcode_row table_epoc6[] = {
    {5, APPLIST_SERVER_CALL(get_app_info), "GetAppInfo"},
    {7, [](applist_session &, applist_server &s, service::ipc_context *c) { s.launch_app(c, true); }, "StartApp"},
    {16, APPLIST_SERVER_CALL(get_app_for_document), "AppForDocument"},
    {17, APPLIST_SERVER_CALL(is_program), "IsProgram"},
    {22, APPLIST_SERVER_CALL(get_supported_data_types_phase1), "SupportedDataTypesSize"},
    {23, APPLIST_SERVER_CALL(get_supported_data_types_phase2), "SupportedDataTypes"},
    {27, [](applist_session &, applist_server &s, service::ipc_context *c) { s.get_app_icon(c, false); }, "AppIconByUid"},
    {28, [](applist_session &, applist_server &s, service::ipc_context *c) { s.get_app_icon_sizes(c, false); }, "AppIconSizes"},
};

constexpr opcode_row table_epoc80[] = {
    {5, APPLIST_SERVER_CALL(get_app_info), "GetAppInfo"},
    {17, APPLIST_SERVER_CALL(get_app_for_document), "AppForDocument"},
    {23, APPLIST_SERVER_CALL(get_supported_data_types_phase1), "SupportedDataTypesSize"},
    {24, APPLIST_SERVER_CALL(get_supported_data_types_phase2), "SupportedDataTypes"},
    {28, [](applist_session &, applist_server &s, service::ipc_context *c) { s.get_app_icon(c, false); }, "AppIconByUid"},
};

// Serves version 6 alone. Here 7 is the capability request and StartApp is 8, where table_epoc6
// has StartApp at 7.
constexpr opcode_row table_epoc81a[] = {
    {6, APPLIST_SERVER_CALL(get_app_info), "GetAppInfo"},
    {7, [](applist_session &, applist_server &s, service::ipc_context *c) { s.get_capability(c, 1, 0); },
        "GetAppCapability"},
    {8, [](applist_session &, applist_server &s, service::ipc_context *c) { s.launch_app(c, false); }, "StartApp"},
    {23, APPLIST_SERVER_CALL(get_supported_data_types_phase1), "SupportedDataTypesSize"},
    {24, APPLIST_SERVER_CALL(get_supported_data_types_phase2), "SupportedDataTypes"},
    {28, [](applist_session &, applist_server &s, service::ipc_context *c) { s.get_app_icon(c, false); }, "AppIconByUid"},
    {36, APPLIST_SERVER_CALL(get_app_icon_file_name), "AppIconFileName"},
    {99, APPLIST_SERVER_CALL(app_info_provided_by_reg_file), "AppInfoProvidedByRegFile"},
};

constexpr opcode_row table_newest[] = {
    {3, APPLIST_SESSION_CALL(get_next_app), "GetNextApp"},
    {5, APPLIST_SERVER_CALL(app_count), "AppCount"},
    {6, APPLIST_SERVER_CALL(get_app_info), "GetAppInfo"},
    {7, [](applist_session &, applist_server &s, service::ipc_context *c) { s.get_capability(c, 1, 0); },
        "GetAppCapability"},
    {10, APPLIST_SERVER_CALL(recognize_data), "RecognizeData"},
    {11, APPLIST_SERVER_CALL(recognize_data_by_file_handle), "RecognizeDataByFileHandle"},
    {14, APPLIST_SERVER_CALL(get_app_for_data_type), "AppForDataType"},
    {19, APPLIST_SERVER_CALL(get_app_executable_name_given_document), "AppExecutableNameGivenDocument"},
    {22, APPLIST_SERVER_CALL(get_app_executable_name_given_app_uid), "AppExecutableNameGivenAppUid"},
    {24, APPLIST_SERVER_CALL(get_native_executable_name_if_non_native), "NativeExecutableNameIfNonNative"},
    {25, [](applist_session &, applist_server &s, service::ipc_context *c) { s.get_app_icon(c, true); }, "AppIconByUidAndSize"},
    {26, APPLIST_SERVER_CALL(get_app_for_document), "AppForDocument"},
    {27, APPLIST_SERVER_CALL(get_app_for_document_by_file_handle), "AppForDocumentByFileHandle"},
    {31, APPLIST_SERVER_CALL(get_supported_data_types_phase1), "SupportedDataTypesPhase1"},
    {32, APPLIST_SERVER_CALL(get_supported_data_types_phase2), "SupportedDataTypesPhase2"},
    {33, APPLIST_SESSION_CALL(set_list_change_notify), "SetNotify"},
    {34, APPLIST_SESSION_CALL(cancel_list_change_notify), "CancelNotify"},
    {36, [](applist_session &, applist_server &s, service::ipc_context *c) { s.get_app_icon(c, false); }, "AppIconByUid"},
    {37, [](applist_session &, applist_server &s, service::ipc_context *c) { s.get_app_icon_sizes(c, true); }, "AppIconSizes"},
    {40, APPLIST_SERVER_CALL(get_app_owned_files), "GetAppOwnedFiles"},
    {43, APPLIST_SESSION_CALL(get_filtered_apps_by_flags), "GetFilteredAppsByFlags"},
    {44, APPLIST_SERVER_CALL(get_app_icon_file_name), "AppIconFileName"},
    {55, APPLIST_SERVER_CALL(app_language), "ApplicationLanguage"},
    {56, [](applist_session &, applist_server &, service::ipc_context *c) { c->complete(epoc::error::none); },
        "AppInfoUpdated"},
    {57, [](applist_session &, applist_server &, service::ipc_context *c) { c->complete(epoc::error::none); },
        "CancelAppInfoUpdated"},
    {58, APPLIST_SERVER_CALL(get_preferred_buf_size), "PreferredBufSize"},
    {64, APPLIST_SERVER_CALL(default_screen_number), "DefaultScreenNumber"},
    {65, APPLIST_SERVER_CALL(is_accepted_to_run), "IsAcceptedToRun"},
    {99, APPLIST_SERVER_CALL(app_info_provided_by_reg_file), "AppInfoProvidedByRegFile"},
};

#undef APPLIST_SERVER_CALL
#undef APPLIST_SESSION_CALL

// The array length N is deduced, so one search serves tables of different sizes. The first
// matching row wins, which would make a repeated opcode further down unreachable.
template <std::size_t N>
const opcode_row *find_row(const opcode_row (&table)[N], s32 opcode) {
    for (const opcode_row &r : table) {
        if (r.opcode == opcode) {
            return &r;
        }
    }
    return nullptr;
}

} // namespace

// The version selects one table, with no fallback to another: opcode 17 runs is_program on version
// 3, get_app_for_document on version 5, and is answered not_supported on version 7.
void applist_session::fetch(service::ipc_context *ctx) {
    const int v = ctx->kernel()->get_epoc_version();
    const s32 op = ctx->msg->function;
    const opcode_row *row = v <= 3 ? find_row(table_epoc6, op)
        : v <= 5                   ? find_row(table_epoc80, op)
        : v == 6                   ? find_row(table_epoc81a, op)
                                   : find_row(table_newest, op);
    if (!row) {
        if (v <= 5) {
            LOG_ERROR(service_applist, "Unimplemented applist opcode {}", op);
        } else {
            LOG_ERROR(service_applist, "Unimplemented applist opcode 0x{:X}", op);
        }
        ctx->complete(epoc::error::not_supported);
        return;
    }
    row->call(*this, *owner(), ctx);
}

} // namespace tavrin
