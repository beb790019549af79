/*
 * Answers whether a numbered feature is present on the emulated device. The registry is filled on
 * the first query: ids from a registration file on drive Z, then ids added by default, by probing
 * for two libraries and by the current language. It is sorted once filling ends, because lookups
 * use a binary search, with inclusive id ranges as the second choice. The IPC handler and the
 * static query for host code share this lazy load and lookup, so both give the same answer.
 */
#include <services/featmgr/featmgr.h>

#include <common/byte_reader.h>
#include <common/log.h>
#include <common/path.h>
#include <kernel/kernel.h>
#include <kernel/svc/call_support.h>
#include <vfs/vfs.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace tavrin {

namespace service {

namespace {

constexpr u32 featreg_magic = 0x74616566; // "feat"
constexpr std::size_t header_size = 16;
constexpr std::size_t record_size = 8;

} // namespace

// Appends the file's features to the registry. All checks come before the first push, so a false
// return leaves the registry as it was.
bool parse_featreg(const u8 *data, std::size_t size, feature_registry &out) {
    if (!data || size < header_size || common::load_le<u32>(data) != featreg_magic) {
        return false;
    }
    // Both counts are widened to 64 bits so that their sum times the record size cannot wrap. A
    // 40-byte file with 2 entries and 1 range needs 24 bytes after the header and has exactly 24,
    // so it passes.
    const u64 entries = common::load_le<u32>(data + 8);
    const u64 ranges = common::load_le<u32>(data + 12);
    // Counts are checked against the bytes held before anything is taken.
    if ((entries + ranges) * record_size > size - header_size) {
        return false;
    }
    const u8 *p = data + header_size;
    for (u64 i = 0; i < entries; ++i, p += record_size) {
        // An entry whose second word is zero is dropped, since absence from the list already means
        // unsupported.
        if (common::load_le<u32>(p + 4) != 0) {
            out.supported.push_back(common::load_le<u32>(p));
        }
    }
    for (u64 i = 0; i < ranges; ++i, p += record_size) {
        out.ranges.emplace_back(common::load_le<u32>(p), common::load_le<u32>(p + 4));
    }
    return true;
}

} // namespace service

namespace {

constexpr const char *server_name = "!FeatMgrServer";
constexpr int feature_supported_opcode = 0;
constexpr const char16_t *featreg_path = u"Z:\\private\\102744CA\\featreg.cfg";

struct language_feature {
    int language;
    u32 uid;
};
constexpr language_feature language_features[] = {{31, 1096}, {32, 1080}, {33, 1081}, {65, 180}};

} // namespace

featmgr_server::featmgr_server(kernel_system *kern, system *sys)
    : service::server(kern, sys, nullptr, server_name, true, false, service::share_mode::share_global) {
    register_ipc_func(feature_supported_opcode,
        {[this](service::ipc_context &ctx) { feature_supported(ctx); }, "FeatMgr::FeatureSupported"});
}

// Returns false when the file is missing, can't be read in full or fails to parse. An empty file
// skips the read and is then refused by the parser's size check.
bool featmgr_server::load_featmgr_configs(io_system *io) {
    std::unique_ptr<file> f = io ? io->open_file(guest_path::from_utf16(featreg_path),
                                       open_mode_read | open_mode_binary)
                                 : nullptr;
    if (!f) {
        LOG_WARN(service_featmgr, "Feature registration config file not present!");
        return false;
    }
    std::vector<u8> bytes(static_cast<std::size_t>(f->size()));
    if (!bytes.empty() && f->read_file(bytes.data(), 1, static_cast<u32>(bytes.size())) != s64(bytes.size())) {
        return false;
    }
    return service::parse_featreg(bytes.data(), bytes.size(), registry);
}

// Adds ids without looking for duplicates of those in the file; repeated ids do no harm to the
// binary search.
void featmgr_server::do_feature_scanning(io_system *io, int language) {
    for (const u32 uid : {10u, 1145u, 207u, 410u, 411u, 1658u, 1012u}) {
        registry.supported.push_back(uid);
    }
    if (io && io->exist(guest_path::from_utf16(u"z:\\sys\\bin\\npflashlite.dll"))) {
        registry.supported.push_back(1146);
    }
    if (io && io->exist(guest_path::from_utf16(u"z:\\sys\\bin\\libopenvg.dll"))) {
        registry.supported.push_back(77);
    }
    for (const auto &lf : language_features) {
        if (lf.language == language) {
            registry.supported.push_back(lf.uid);
        }
    }
}

// Marks the registry as loaded even when the file fails, so the file is tried once and the scanned
// ids still count. The sort has to come after both sources have appended.
void featmgr_server::ensure_loaded() {
    if (loaded) {
        return;
    }
    if (!load_featmgr_configs(kern->get_io_system())) {
        LOG_ERROR(service_featmgr, "Error loading feature manager server config!");
    }
    do_feature_scanning(kern->get_io_system(), kern->get_current_language());
    std::sort(registry.supported.begin(), registry.supported.end());
    loaded = true;
}

bool featmgr_server::supports(u32 uid) const {
    if (std::binary_search(registry.supported.begin(), registry.supported.end(), uid)) {
        return true;
    }
    // Both ends of a range belong to it, so a range of 5 to 7 covers 5, 6 and 7.
    return std::any_of(registry.ranges.begin(), registry.ranges.end(),
        [uid](const auto &r) { return r.first <= uid && uid <= r.second; });
}

void featmgr_server::feature_supported(service::ipc_context &ctx) {
    ensure_loaded();
    u32 uid = 0;
    // From epoc95 on, argument 0 is a descriptor holding a four-word record whose first word is
    // the id; before that, the argument is the id itself. The local struct must keep the client's
    // field order and sizes.
    if (kern->get_epoc_version() >= static_cast<int>(epocver::epoc95)) {
        struct feature_record {
            u32 uid;
            u32 flags;
            u32 data;
            u32 reserved;
        };
        const auto record = ctx.get_argument_data_from_descriptor<feature_record>(0);
        if (!record) {
            ctx.complete(epoc::error::argument);
            return;
        }
        uid = record->uid;
    } else {
        uid = ctx.get_argument_value<u32>(0).value_or(0);
    }
    const u32 answer = supports(uid) ? 1 : 0;
    ctx.write_data_to_descriptor_argument(1, answer);
    ctx.complete(epoc::error::none);
}

// Lets host code ask without a session. It loads the registry itself, so it may be called before
// any client has, and it answers false when the kernel or the server is absent.
bool featmgr_server::is_feature_supported(kernel_system *kern, u32 uid) {
    auto *svr = kern ? dynamic_cast<featmgr_server *>(kern->get_by_name_and_type<service::server>(server_name, kernel::object_type::server)) : nullptr;
    if (!svr) {
        return false;
    }
    svr->ensure_loaded();
    return svr->supports(uid);
}

} // namespace tavrin
