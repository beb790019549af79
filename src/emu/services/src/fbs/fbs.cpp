// The font and bitmap server: chunks, heaps, sessions and their dispatch,
// the checked accessor of guest bitmap records, and their release.
//
// Threads: the OS thread under the kernel lock; the heap functions, the
// accessor and bitmap release may also run on the compression thread and
// take the heap lock (recursive, a leaf lock).
#include <services/fbs/bitmap_convert.h>
#include <services/fbs/compress_queue.h>
#include <services/fbs/fbs.h>
#include <services/fbs/font.h>
#include <services/fbs/font_store.h>
#include <services/fs/fs.h>

#include <common/buffer.h>
#include <config/config.h>
#include <common/epocver.h>
#include <common/log.h>
#include <common/path.h>
#include <common/rle.h>
#include <kernel/chunk.h>
#include <kernel/codeseg.h>
#include <kernel/ipc.h>
#include <kernel/kernel.h>
#include <kernel/legacy/sync_object.h>
#include <kernel/libmanager.h>
#include <kernel/session.h>
#include <kernel/svc/call_support.h>
#include <kernel/sync.h>
#include <utils/guest_diagnostics.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>

namespace tavrin {

namespace {

// Rows must stay in rising opcode order, because find_function searches the table by halves.
// Several opcodes may share one handler: 33 to 36 all go to get_nearest_font.
struct fbs_function {
    s32 opcode;
    void (fbscli::*handler)(service::ipc_context *);
    const char *name;
};

// Numbered as on epoc81b and later; older clients are renumbered first.
constexpr fbs_function fbs_functions[] = {
    {0, &fbscli::init, "Fbs::Init"},
    {2, &fbscli::close_handle, "Fbs::Close"},
    {4, &fbscli::num_typefaces, "Fbs::NumTypefaces"},
    {5, &fbscli::typeface_support, "Fbs::TypefaceSupport"},
    {8, &fbscli::add_font_file_store, "Fbs::AddFontFileStore"},
    {10, &fbscli::remove_font_file_store, "Fbs::RemoveFontFileStore"},
    {11, &fbscli::set_pixel_size_in_twips, "Fbs::SetPixelSizeInTwips"},
    {12, &fbscli::get_font_by_uid, "Fbs::GetFontByUid"},
    {13, &fbscli::duplicate_font, "Fbs::DuplicateFont"},
    {14, &fbscli::create_bitmap, "Fbs::CreateBitmap"},
    {15, &fbscli::resize_bitmap, "Fbs::ResizeBitmap"},
    {16, &fbscli::duplicate_bitmap, "Fbs::DuplicateBitmap"},
    {17, &fbscli::load_bitmap, "Fbs::LoadBitmap"},
    {25, &fbscli::rasterize_glyph, "Fbs::RasterizeGlyph"},
    {26, &fbscli::get_face_attrib, "Fbs::GetFaceAttrib"},
    {27, &fbscli::has_character, "Fbs::HasCharacter"},
    {28, &fbscli::set_default_glyph_bitmap_type, "Fbs::SetDefaultGlyphBitmapType"},
    {29, &fbscli::get_default_glyph_bitmap_type, "Fbs::GetDefaultGlyphBitmapType"},
    {31, &fbscli::compress_bitmap, "Fbs::CompressBitmap"},
    {33, &fbscli::get_nearest_font, "Fbs::GetNearestFontToDesignHeightInTwips"},
    {34, &fbscli::get_nearest_font, "Fbs::GetNearestFontToDesignHeightInPixels"},
    {35, &fbscli::get_nearest_font, "Fbs::GetNearestFontToMaxHeightInTwips"},
    {36, &fbscli::get_nearest_font, "Fbs::GetNearestFontToMaxHeightInPixels"},
    {37, &fbscli::get_font_shaping, "Fbs::GetFontShaping"},
    {38, &fbscli::delete_font_shaping, "Fbs::DeleteFontShaping"},
    {41, &fbscli::get_twips_height, "Fbs::GetTwipsHeight"},
    {43, &fbscli::background_compress_bitmap, "Fbs::BackgroundCompressBitmap"},
    {54, &fbscli::get_clean_bitmap, "Fbs::GetCleanBitmap"},
    {55, &fbscli::load_bitmap_fast, "Fbs::LoadBitmapFast"},
    {56, &fbscli::notify_dirty_bitmap, "Fbs::NotifyDirtyBitmap"},
    {57, &fbscli::cancel_notify_dirty_bitmap, "Fbs::CancelNotifyDirtyBitmap"},
    {59, &fbscli::unsupported, "Fbs::Unused59"},
    {62, &fbscli::get_font_table, "Fbs::GetFontTable"},
    {63, &fbscli::release_font_table, "Fbs::ReleaseFontTable"},
    {74, &fbscli::set_bitmap_size_in_twips, "Fbs::SetBitmapSizeInTwips"},
};

// lower_bound stops at the first row not below the opcode, so the equality check is what rejects
// gaps: 3 lands on the row of 4 and gives null.
const fbs_function *find_function(s32 opcode) {
    const auto *it = std::lower_bound(std::begin(fbs_functions), std::end(fbs_functions), opcode,
        [](const fbs_function &f, s32 op) { return f.opcode < op; });
    return it != std::end(fbs_functions) && it->opcode == opcode ? it : nullptr;
}

// Clients of epoc81a and older number their functions the old way.
s32 renumber_old_function(s32 function) {
    // The three cases come before the general shift by two: 19 becomes 55, where the shift would
    // give 17, while 16 becomes 14. Numbers below 14 other than 12 and 13, and those above 34,
    // pass unchanged.
    switch (function) {
    case 12:
        return 33;
    case 13:
        return 35;
    case 19:
        return 55;
    default:
        return function >= 14 && function <= 34 ? function - 2 : function;
    }
}

// The bounds checks below use the whole record size, so a record is accepted only when its last
// byte lies in the same memory too.
constexpr u32 bitmap_record_size = sizeof(epoc::bitwise_bitmap);
constexpr u32 legacy_glyph_block_size = 36;
constexpr u32 session_cache_list_size = 2112;
constexpr u32 session_cache_link_size = 8;

} // namespace

namespace epoc {

// A null server counts as version 0, below epoc80, and so turns both features off. epoc93fp1 is
// named on its own because it shares the answer of epoc81b though its number is higher.
void query_fbs_feature_support(const fbs_server *server, bool &current_display_mode, bool &clean_bitmap) {
    clean_bitmap = true;
    const int v = server ? server->get_kernel()->get_epoc_version() : 0;
    if (v < ver(epocver::epoc80)) {
        current_display_mode = false;
        clean_bitmap = false;
    } else if (v <= ver(epocver::epoc81b) || v == ver(epocver::epoc93fp1)) {
        current_display_mode = true;
        clean_bitmap = false;
    }
}

} // namespace epoc

// The constructor and find_fbs_server both take the name from here, so the server is registered
// and looked up under one name.
std::string get_fbs_server_name_by_epocver(int v) {
    return v <= ver(epocver::epoc80) ? "Fontbitmapserver" : "!Fontbitmapserver";
}

fbs_server *find_fbs_server(kernel_system *kern) {
    if (!kern) {
        return nullptr;
    }
    return kern->get_by_name_and_type<fbs_server>(get_fbs_server_name_by_epocver(kern->get_epoc_version()),
                                                  kernel::object_type::server);
}

// Multiplying the id spreads neighbouring ids over the whole word, so bitmaps 1 and 2 of one file
// do not differ in just the low bits of the hash.
std::size_t fbsbitmap_cache_info_hash::operator()(const fbsbitmap_cache_info &info) const {
    return std::hash<std::u16string>{}(info.path) ^ (std::hash<u32>{}(info.bitmap_id) * 0x9E3779B97F4A7C15ull);
}

// Sessions.

fbscli::fbscli(service::typical_server *svr, u64 client_ss_uid, epoc::version client_version)
    : service::typical_session(svr, client_ss_uid, client_version) {
    const int v = fbs()->get_kernel()->get_epoc_version();
    support_current_display_mode = v >= ver(epocver::epoc80);
    support_dirty_bitmap = v > ver(epocver::epoc81b) && v != ver(epocver::epoc93fp1);
    if (v <= ver(epocver::epoc81b)) {
        const std::lock_guard<std::recursive_mutex> guard(fbs()->heap_lock);
        legacy_glyph_block = static_cast<u8 *>(fbs()->allocate_general_data_impl(legacy_glyph_block_size));
        if (legacy_glyph_block) {
            std::memset(legacy_glyph_block, 0, legacy_glyph_block_size);
            legacy_glyph_block_address = fbs()->shared_guest_address(legacy_glyph_block);
        }
    }
}

fbscli::~fbscli() {
    // A pending notification goes with the session: the queue's copy would
    // otherwise complete into a request nobody waits for.
    if (compress_queue *queue = fbs() ? fbs()->compressor() : nullptr; queue && !dirty_nof.empty()) {
        queue->unlist(dirty_nof);
    }
    dirty_nof = {};
    epoc::destroy_session_glyph_caches(this);
    if (legacy_glyph_block) {
        fbs()->free_general_data_impl(legacy_glyph_block);
    }
}

fbs_server *fbscli::fbs() {
    return static_cast<fbs_server *>(server);
}

void fbscli::fetch(service::ipc_context *ctx) {
    if (fbs()->get_kernel()->get_epoc_version() <= ver(epocver::epoc81a)) {
        // The number is changed in the message itself, so a handler that reads it, as one shared
        // by several opcodes can, sees the new numbering.
        ctx->msg->function = renumber_old_function(ctx->msg->function);
    }
    if (const fbs_function *f = find_function(ctx->msg->function)) {
        (this->*(f->handler))(ctx);
        return;
    }
    LOG_ERROR(service_fbs, "Unhandled FBScli opcode 0x{:X}", ctx->msg->function);
    ctx->complete(epoc::error::not_supported);
}

// From epoc94 on the reply is the connection id drawn from the counter. Older systems get none as
// the reply and keep the session handle as id, 0 if the message carries no session.
void fbscli::init(service::ipc_context *ctx) {
    connection_id = fbs()->init();
    if (fbs()->get_kernel()->get_epoc_version() >= ver(epocver::epoc94)) {
        ctx->complete(static_cast<int>(connection_id));
        return;
    }
    connection_id = ctx->msg->msg_session ? ctx->msg->msg_session->handle() : 0;
    ctx->complete(epoc::error::none);
}

void fbscli::close_handle(service::ipc_context *ctx) {
    const auto handle = ctx->get_argument_value<u32>(0);
    ctx->complete(handle && obj_table.remove(*handle) ? epoc::error::none : epoc::error::bad_handle);
}

void fbscli::set_pixel_size_in_twips(service::ipc_context *ctx) {
    const auto w = ctx->get_argument_value<s32>(0);
    const auto h = ctx->get_argument_value<s32>(1);
    // Both arguments are checked before either is stored, so a bad request cannot change half of
    // the size.
    if (!w || !h) {
        ctx->complete(epoc::error::argument);
        return;
    }
    fbs()->pixel_size_in_twips[0] = *w;
    fbs()->pixel_size_in_twips[1] = *h;
    ctx->complete(epoc::error::none);
}

void fbscli::unsupported(service::ipc_context *ctx) {
    ctx->complete(epoc::error::not_supported);
}

void fbscli::snapshot_state(kernel::state_archive &archive) {
    // Saving and loading run this same sequence, so a field added or moved changes the layout for
    // both.
    service::typical_session::snapshot_state(archive);
    archive(connection_id, dirty_nof, support_current_display_mode, support_dirty_bitmap, glyph_cache_blocks);
}

// The server.

fbs_server::fbs_server(kernel_system *kern, system *sys)
    : service::typical_server(kern, sys, get_fbs_server_name_by_epocver(kern->get_epoc_version()))
    , palette(epoc::builtin_palette_256(kern->get_epoc_version() >= ver(epocver::epoc95)))
    , fonts(std::make_unique<epoc::font_store>()) {
    shared_bitmaps.max_load_factor(1.0f);
    rom_bitmaps.max_load_factor(1.0f);
}

fbs_server::~fbs_server() {
    // The compressor thread touches bitmaps: it ends before anything is freed.
    stop_compressor();
    // Sessions hold handles to bitmaps, and bitmaps free into the heaps.
    // The container destroys the newest first: a resized bitmap's successor
    // is gone before the bitmap that holds it.
    closing_ = true;
    sessions.clear();
    font_obj_container.clear();
    obj_con.clear();
    // When the whole kernel is being wiped out, the chunks are left to it; they are destroyed here
    // only when the server goes on its own.
    if (!kern->is_wiping_out()) {
        for (kernel::chunk *c : {shared_chunk_, large_chunk_}) {
            if (c) {
                kern->destroy(c);
            }
        }
    }
    shared_heap_.reset();
    large_heap_.reset();
}

void fbs_server::stop_compressor() {
    if (compressor_) {
        // The abort comes first: without it the thread could sit in pop and join would not return.
        // A second call finds nothing joinable.
        compressor_->abort();
    }
    if (compressor_thread_.joinable()) {
        compressor_thread_.join();
    }
}

int fbs_server::version() const {
    return kern->get_epoc_version();
}

void fbs_server::connect(service::ipc_context &ctx) {
    // The chunks are made at the first connection rather than at construction. A failed setup
    // leaves both pointers null, so the next connection tries again.
    if (!shared_chunk_ && !large_chunk_) {
        initialize_server();
    }
    if (const auto v = get_version(&ctx)) {
        create_session_impl<fbscli>(ctx.client_session_id(), *v);
    }
    ctx.complete(epoc::error::none);
}

// Sets up in the order of need: chunks, mutex, heaps over the chunks, font library, fonts, and the
// compressor thread last, when the heaps it uses exist. Returns false only if a chunk fails; a
// missing mutex or vtable is logged and setup goes on.
bool fbs_server::initialize_server() {
    if (initialized()) {
        return true;
    }
    const int v = version();
    auto make_chunk = [&](const char *name, u32 top, u64 max) {
        return kern->create<kernel::chunk>(kern->get_memory_system(), nullptr, name, 0, top, max, prot::read_write,
            kernel::chunk_type::normal, kernel::chunk_access::global, kernel::chunk_attrib::none);
    };
    shared_chunk_ = make_chunk("FbsSharedChunk", shared_chunk_committed,
        v <= ver(epocver::epoc81a) ? shared_chunk_max_old : shared_chunk_max);
    large_chunk_ = make_chunk("FbsLargeChunk", 0, v >= ver(epocver::epoc95) ? large_chunk_max_new : large_chunk_max);
    if (!shared_chunk_ || !large_chunk_ || !shared_chunk_->host_base() || !large_chunk_->host_base()) {
        LOG_CRITICAL(service_fbs, "Can't create shared chunk and large chunk of FBS, exiting");
        // One chunk without the other is no use: whichever was made is destroyed and both pointers
        // are cleared, which is what connect checks.
        for (kernel::chunk *c : {shared_chunk_, large_chunk_}) {
            if (c) {
                kern->destroy(c);
            }
        }
        shared_chunk_ = large_chunk_ = nullptr;
        return false;
    }
    kern->open_handle(shared_chunk_, kernel::owner_type::kernel);
    kern->open_handle(large_chunk_, kernel::owner_type::kernel);

    if (v <= ver(epocver::epoc81a)) {
        large_bitmap_mutex_ = kern->create<kernel::legacy::mutex>("FbsLargeBitmapAccess",
            kernel::access_type::global_access);
    } else {
        large_bitmap_mutex_ = kern->create<kernel::mutex>(kern->get_ntimer(), nullptr, "FbsLargeBitmapAccess", false,
            kernel::access_type::global_access);
    }
    if (!large_bitmap_mutex_) {
        LOG_WARN(service_fbs, "Large bitmap access mutex fail to create!");
    } else {
        // This is the server's own use of the mutex. legacy_level takes a count above 1 to mean
        // that someone else has opened it.
        large_bitmap_mutex_->increase_access_count();
    }

    shared_base_ = static_cast<u8 *>(shared_chunk_->host_base());
    large_base_ = static_cast<u8 *>(large_chunk_->host_base());
    // From epoc95 on, 8 bytes precede the pixels in the large chunk; allocate_bitmap_pixels clears
    // them and bitmap_memory skips them.
    large_data_offset_ = v >= ver(epocver::epoc95) ? 8 : 0;
    shared_heap_ = std::make_unique<epoc::chunk_allocator>(shared_chunk_);
    large_heap_ = std::make_unique<epoc::chunk_allocator>(large_chunk_);

    if (hle::lib_manager *libs = kern->get_lib_manager()) {
        if (kernel::codeseg *fntstr = libs->load(guest_path(u"fntstr.dll"))) {
            font_library = fntstr;
            if (v > ver(epocver::epoc81a)) {
                if (const u32 entry = fntstr->lookup_no_relocate(97)) {
                    // Skips the two 32-bit words that stand before the first function slot of a
                    // vtable in the ARM C++ ABI.
                    bmp_font_vtab = entry + 8;
                }
            } else {
                // The old compiler's table: found by two of its functions.
                u8 *host = nullptr;
                const u32 run = fntstr->get_code_run_addr(nullptr, &host);
                std::vector<u32> functions{fntstr->lookup_no_relocate(51), fntstr->lookup_no_relocate(52)};
                if (host && functions[0] && functions[1]) {
                    utils::cpp_gcc98_abi_analyser analyser(host, fntstr->get_code_size());
                    // The analyser gives an offset into the code, with 0 for not found, so the run
                    // address is added: run 0x1000 and offset 0x20 give 0x1020.
                    if (const u32 at = analyser.search_vtable(functions)) {
                        bmp_font_vtab = run + at;
                    }
                }
            }
            if (!bmp_font_vtab) {
                LOG_ERROR(service_fbs, "Unable to find vtable address of CBitmapFont!");
            }
        }
    }

    load_fonts(kern->get_io_system());
    if (const config::state *conf = kern->get_settings()) {
        load_custom_fonts(conf->data_storage);
    }
    load_linked_fonts(kern->get_io_system());
    // Comes after the three font loads, so that fonts from each of them are there to attach to.
    fonts->attach_user_font_fallbacks();

    file_server = kern->get_by_name_and_type<service::server>(
        epoc::fs::get_server_name_through_epocver(static_cast<epocver>(v)), kernel::object_type::server);

    {
        const std::lock_guard<std::recursive_mutex> guard(heap_lock);
        session_cache_list_ = static_cast<u8 *>(shared_heap_->allocate(session_cache_list_size));
        session_cache_link_ = static_cast<u8 *>(shared_heap_->allocate(session_cache_link_size));
        for (auto [p, n] : {std::pair{session_cache_list_, session_cache_list_size},
                 std::pair{session_cache_link_, session_cache_link_size}}) {
            if (p) {
                std::memset(p, 0, n);
            }
        }
        // Kept for good: no bitmap data ever starts at offset 0 of a heap, so
        // a data offset of 0 always means no data.
        large_heap_->allocate(4);
        shared_heap_->allocate(4);
    }
    const config::state *conf = kern->get_settings();
    if (conf && conf->fbs_enable_compression_queue && !compressor_) {
        // The queue must exist before the thread, which gets a bare pointer to it, and must
        // outlive it: stop_compressor joins first.
        compressor_ = std::make_unique<compress_queue>(this);
        compressor_thread_ = std::thread(compressor_thread_func, compressor_.get());
    }
    return true;
}

// Takes the first table that can be read: palette.dll, then gdi.dll on epoc81a and older. If
// neither can be read, the built-in palette set by the constructor stays.
void fbs_server::initialize_palette() {
    hle::lib_manager *libs = kern->get_lib_manager();
    if (!libs) {
        return;
    }
    auto code_of = [](kernel::codeseg *seg, u8 *&host) { return seg->get_code_run_addr(nullptr, &host); };
    if (kernel::codeseg *seg = libs->load(guest_path(u"palette.dll"))) {
        u8 *host = nullptr;
        const u32 run = code_of(seg, host);
        if (host && seg->get_code_size()) {
            if (auto p = epoc::read_rom_palette_256(host, seg->get_code_size(), run, seg->lookup_no_relocate(3),
                    seg->lookup_no_relocate(4))) {
                palette = *p;
                return;
            }
        }
    }
    if (version() > ver(epocver::epoc81a)) {
        return;
    }
    if (kernel::codeseg *seg = libs->load(guest_path(u"gdi.dll"))) {
        u8 *host = nullptr;
        const u32 run = code_of(seg, host);
        if (host && seg->get_code_size()) {
            if (auto p = epoc::read_rom_gdi_palette_256(host, seg->get_code_size(), run,
                    seg->lookup_no_relocate(164))) {
                palette = *p;
            }
        }
    }
}

void *fbs_server::allocate_general_data_impl(u64 size) {
    if (!shared_chunk_ || !shared_heap_) {
        LOG_CRITICAL(service_fbs, "FBS server hasn't initialized yet");
        return nullptr;
    }
    const std::lock_guard<std::recursive_mutex> guard(heap_lock);
    return shared_heap_->allocate(static_cast<std::size_t>(size));
}

// True means the block was released. Callers take false as the sign that the pointer was not a
// heap block, log it and leave the memory alone.
bool fbs_server::free_general_data_impl(const void *pointer) {
    if (!shared_chunk_ || !shared_heap_) {
        LOG_CRITICAL(service_fbs, "FBS server hasn't initialized yet");
        return false;
    }
    const std::lock_guard<std::recursive_mutex> guard(heap_lock);
    return shared_heap_->freep(pointer);
}

void *fbs_server::allocate_large_data(u64 size) {
    if (!large_chunk_ || !large_heap_) {
        LOG_CRITICAL(service_fbs, "FBS server hasn't initialized yet");
        return nullptr;
    }
    const std::lock_guard<std::recursive_mutex> guard(heap_lock);
    return large_heap_->allocate(static_cast<std::size_t>(size));
}

bool fbs_server::free_large_data(const void *pointer) {
    if (!large_chunk_ || !large_heap_) {
        LOG_CRITICAL(service_fbs, "FBS server hasn't initialized yet");
        return false;
    }
    const std::lock_guard<std::recursive_mutex> guard(heap_lock);
    return large_heap_->freep(pointer);
}

// The header is cleared and the pointer returned lies past it: a heap block at 0x400 with an
// 8-byte header gives 0x408. The record stores 0x400 and bitmap_memory adds the 8 again.
void *fbs_server::allocate_bitmap_pixels(u64 size) {
    auto *block = static_cast<u8 *>(allocate_large_data(size + large_data_offset_));
    if (!block) {
        return nullptr;
    }
    std::memset(block, 0, large_data_offset_);
    return block + large_data_offset_;
}

// A higher level means an older system. Levels 1 and 0 are the same versions told apart at run
// time by the mutex count, so the answer can change while the server runs.
int fbs_server::legacy_level() const {
    const int v = version();
    if (v < ver(epocver::epoc7)) {
        return 5;
    }
    if (v == ver(epocver::epoc7)) {
        return 4;
    }
    if (v >= ver(epocver::epoc80) && v <= ver(epocver::epoc81b)) {
        return 3;
    }
    if (v == ver(epocver::epoc93fp1)) {
        return 2;
    }
    return large_bitmap_mutex_ && large_bitmap_mutex_->get_access_count() > 1 ? 1 : 0;
}

// Rounded up to whole words before the comparison: on levels 4 and 5, 4092 bytes stay small, while
// 4093 become 4096 and count as large. On level 3 the same happens from 65533 on. Levels 0 to 2
// put everything in the large chunk.
bool fbs_server::is_large_bitmap(u32 size) const {
    const u32 rounded = (size + 3) & ~3u;
    switch (legacy_level()) {
    case 4:
    case 5:
        return rounded > 4095;
    case 3:
        return rounded >= 0x10000;
    default:
        return true;
    }
}

bool fbs_server::is_heap_busy() const {
    if (!large_bitmap_mutex_) {
        return false;
    }
    if (auto *legacy = dynamic_cast<kernel::legacy::mutex *>(large_bitmap_mutex_)) {
        return legacy->count() < 1;
    }
    // Our kernel mutex keeps a holder rather than a signed count.
    return static_cast<kernel::mutex *>(large_bitmap_mutex_)->holder() != nullptr;
}

void fbs_server::spin_wait_heap(int n) {
    if (!large_bitmap_mutex_ || n == 0 || version() <= ver(epocver::epoc81a)) {
        return;
    }
    // Requests run under the kernel lock: no guest thread can let go of
    // the mutex meanwhile, so polling more than once gains nothing.
    (void)is_heap_busy();
}

// fetch_add gives the value before the addition: a counter at 4 becomes 5, and 5 is returned.
// Being atomic, it does not give two callers at once the same id.
u32 fbs_server::init() {
    return connection_counter_.fetch_add(1) + 1;
}

// Gives 0 for null and for whatever lies outside the committed part of the shared chunk, so 0 is
// the caller's sign of no address. A block 0x40 into the chunk maps to the guest base plus 0x40.
address fbs_server::shared_guest_address(const void *pointer) const {
    if (!shared_chunk_ || !pointer) {
        return 0;
    }
    const auto *p = static_cast<const u8 *>(pointer);
    if (p < shared_base_ || static_cast<u64>(p - shared_base_) >= shared_chunk_->committed()) {
        return 0;
    }
    return shared_chunk_->base(nullptr) + static_cast<u32>(p - shared_base_);
}

u64 fbs_server::readable_bytes_from(const void *pointer) const {
    if (!pointer) {
        return 0;
    }
    const auto at = reinterpret_cast<std::uintptr_t>(pointer);
    // Compared as integers: the pointer may lie in no object of ours.
    const auto in_chunk = [at](const kernel::chunk *c, const u8 *base, u64 &readable) {
        if (!c || !base) {
            return false;
        }
        const auto start = reinterpret_cast<std::uintptr_t>(base);
        // Membership is tested against the maximum size but the result against the committed size.
        // With 0x1000 committed, offset 0xF00 leaves 0x100 bytes, while 0x2000 is still in the
        // chunk but leaves 0.
        if (at < start || at - start >= c->max_size()) {
            return false;
        }
        const u64 offset = at - start;
        readable = offset < c->committed() ? c->committed() - offset : 0;
        return true;
    };
    u64 readable = 0;
    if (in_chunk(shared_chunk_, shared_base_, readable) || in_chunk(large_chunk_, large_base_, readable)) {
        return readable;
    }
    const std::span<const u8> rom = kern->rom_host_image();
    const auto rom_start = reinterpret_cast<std::uintptr_t>(rom.data());
    if (!rom.empty() && at >= rom_start && at - rom_start < rom.size()) {
        return rom.size() - (at - rom_start);
    }
    return 0;
}

// Turns a host pointer into chunk and offset. A pointer outside, or too near the end for a whole
// record, gives an empty location, which bitmap_memory refuses.
bitmap_location fbs_server::locate_shared(const void *object) {
    bitmap_location loc;
    const auto *p = static_cast<const u8 *>(object);
    if (!shared_chunk_ || !p || p < shared_base_) {
        return loc;
    }
    const u64 offset = static_cast<u64>(p - shared_base_);
    if (offset + bitmap_record_size > shared_chunk_->committed()) {
        return loc;
    }
    loc.chunk = shared_chunk_;
    loc.offset = static_cast<u32>(offset);
    return loc;
}

// Repeated calls for one address give the same object, found through rom_bitmaps. The end is
// computed in 64 bits, so an address near the top cannot wrap round and pass the ROM test.
fbsbitmap *fbs_server::get_rom_bitmap(address addr) {
    const u64 end = static_cast<u64>(addr) + bitmap_record_size;
    if (!addr || end > 0xFFFFFFFFull || !kern->is_address_in_rom(addr) ||
        !kern->is_address_in_rom(static_cast<u32>(end - 1))) {
        return nullptr;
    }
    if (const auto known = rom_bitmaps.find(addr); known != rom_bitmaps.end()) {
        return known->second;
    }
    const auto *first = static_cast<const u8 *>(kern->get_memory_system()->get_real_pointer(addr, -1));
    u32 uid = 0;
    if (!first) {
        return nullptr;
    }
    std::memcpy(&uid, first, sizeof(uid));
    if (uid != epoc::bitmap_uid) {
        return nullptr;
    }
    bitmap_location where;
    where.rom_address = addr;
    // No server: the ROM's memory is never freed. The map holds it for the
    // server's life.
    fbsbitmap *bmp = obj_con.make_new<fbsbitmap>(nullptr, where, false, false);
    // The map's own reference: handles that come and go do not bring the count to zero.
    bmp->ref();
    rom_bitmaps.emplace(addr, bmp);
    return bmp;
}

// An empty result means refused; a result with null data means a valid record without pixels.
// Otherwise data and data_size lie wholly in committed chunk memory or in the ROM. Callers should
// judge by m.fields, the copy that was checked, as the live record may have changed since.
std::optional<epoc::bitmap_memory> fbs_server::bitmap_memory(const fbsbitmap &bmp) {
    auto refuse = [&](const char *why) -> std::optional<epoc::bitmap_memory> {
        LOG_ERROR(service_fbs, "Bitmap {} refused: {}", bmp.id, why);
        return std::nullopt;
    };
    epoc::bitmap_memory m;
    // The memory that data kept relative to the record must lie in.
    u8 *home = nullptr;
    u64 home_size = 0;
    const bitmap_location &loc = bmp.location;
    if (loc.chunk) {
        if (loc.chunk != shared_chunk_ && loc.chunk != large_chunk_) {
            return refuse("not in the server's chunks");
        }
        home = static_cast<u8 *>(loc.chunk->host_base());
        home_size = loc.chunk->committed();
        if (!home || static_cast<u64>(loc.offset) + bitmap_record_size > home_size) {
            return refuse("record outside the committed chunk");
        }
        m.object = reinterpret_cast<epoc::bitwise_bitmap *>(home + loc.offset);
    } else if (loc.rom_address) {
        const u64 rom_end = static_cast<u64>(loc.rom_address) + bitmap_record_size;
        if (!kern->is_address_in_rom(loc.rom_address) || rom_end > 0xFFFFFFFFull ||
            !kern->is_address_in_rom(static_cast<u32>(rom_end - 1))) {
            return refuse("record outside the ROM");
        }
        m.object = static_cast<epoc::bitwise_bitmap *>(kern->get_memory_system()->get_real_pointer(loc.rom_address, -1));
        if (!m.object) {
            return refuse("record not mapped");
        }
        m.in_rom = true;
    } else {
        return refuse("no record");
    }
    // One copy: the guest may write the record while we use it.
    std::memcpy(&m.fields, m.object, bitmap_record_size);
    const epoc::bitwise_bitmap &f = m.fields;
    // bitmap_size counts the header and the data together, so a longer header would leave a
    // negative data size.
    if (f.header.header_len > f.header.bitmap_size) {
        return refuse("header larger than the bitmap");
    }
    m.data_size = f.data_size();
    // Only plain rows can be checked in advance, as compressed ones have no fixed length. A byte
    // width of 64 and a height of 10 need 640 bytes, and the product is made in 64 bits so it
    // cannot wrap.
    if (f.compressed_in_ram == 0 && f.compression_type() == 0 &&
        static_cast<u64>(f.byte_width) * f.header.height > m.data_size) {
        return refuse("rows larger than the data");
    }
    if (f.data_offset == 0) {
        m.data_size = 0;
        return m;
    }
    const u32 rounded = (f.header.bitmap_size - loader::sbm_header::size + 3) & ~3u;
    // Both markers set is only a claim by the record; from level 3 up the size must bear it out,
    // with the same limits as is_large_bitmap. Otherwise the offset is taken as relative to the
    // record.
    bool large = f.marker_first != 0 && f.marker_second != 0;
    if (large) {
        const int level = legacy_level();
        large = level >= 4 ? rounded >= 4096 : (level == 3 ? rounded >= 0x10000 : true);
    }
    // Reserved rows lie in front of the visible ones, in the same block. Ten rows of 64 bytes put
    // the block start 640 bytes before the data.
    const s64 reserve = static_cast<s64>(bmp.reserve_rows) * f.byte_width;
    s64 block_at = 0;
    s64 data_at = 0;
    u64 limit = 0;
    u8 *base = nullptr;
    if (large) {
        if (!large_chunk_ || !large_base_) {
            return refuse("no large chunk");
        }
        base = large_base_;
        limit = large_chunk_->committed();
        // The block start leaves out the header, as the heap knows it, while the data start adds
        // it, and only for a record that has the bitmap uid.
        block_at = static_cast<s64>(f.data_offset) - reserve;
        data_at = static_cast<s64>(f.data_offset) + (f.uid == epoc::bitmap_uid ? large_data_offset_ : 0);
        m.in_large_chunk = true;
    } else {
        // Relative to the record, inside the memory the record lies in.
        if (m.in_rom) {
            // Worked out in guest addresses, where the ROM can be tested, and only then moved to
            // host pointers by the distance from the record. Signed, as data may lie before the
            // record.
            const s64 record = loc.rom_address;
            data_at = record + f.data_offset;
            block_at = data_at - reserve;
            const s64 end = data_at + static_cast<s64>(m.data_size);
            // An empty block has no last byte, so end - 1 is tested only if end lies past the
            // start.
            if (block_at < 0 || end > 0xFFFFFFFFll || !kern->is_address_in_rom(static_cast<u32>(block_at)) ||
                (end > block_at && !kern->is_address_in_rom(static_cast<u32>(end - 1)))) {
                return refuse("data outside the ROM");
            }
            auto *record_host = reinterpret_cast<u8 *>(m.object);
            m.block = record_host + (block_at - record);
            m.data = record_host + (data_at - record);
            return m;
        }
        base = home;
        limit = home_size;
        // A record at 0x200 with data offset 0x80 and 0x20 bytes reserved has its data at 0x280
        // and its block at 0x260.
        block_at = static_cast<s64>(loc.offset) + f.data_offset - reserve;
        data_at = static_cast<s64>(loc.offset) + f.data_offset;
    }
    // Signed sums let an offset that points before the chunk show up as negative instead of as a
    // huge number.
    if (block_at < 0 || data_at < 0 || static_cast<u64>(data_at) + m.data_size > limit) {
        return refuse("data outside the committed chunk");
    }
    m.block = base + block_at;
    m.data = base + data_at;
    return m;
}

// Refuses a bitmap still referenced and one already freed, known by its empty location. A record
// that bitmap_memory refuses costs only its data block: the record itself and the map entries are
// still released.
bool fbs_server::free_bitmap(fbsbitmap *bmp) {
    if (!bmp || (!bmp->location.chunk && !bmp->location.rom_address) || bmp->count > 0) {
        return false;
    }
    const std::lock_guard<std::recursive_mutex> guard(heap_lock);
    if (const auto m = bitmap_memory(*bmp)) {
        if (m->data && !m->in_rom) {
            // The flag must agree with where the data was found.
            const bool freed = m->fields.in_shared_heap ? (!m->in_large_chunk && shared_heap_->freep(m->block))
                                                         : (m->in_large_chunk && large_heap_->freep(m->block));
            if (!freed) {
                LOG_ERROR(service_fbs, "Bitmap {}: its data block is not a heap block, kept", bmp->id);
            }
        }
    } else {
        LOG_ERROR(service_fbs, "Bitmap {}: data block kept", bmp->id);
    }
    if (bmp->location.chunk == shared_chunk_ && shared_heap_ && shared_base_) {
        shared_heap_->freep(shared_base_ + bmp->location.offset);
    }
    // A map entry left behind would hand out the freed bitmap. The scan goes through the whole map
    // because it looks for the value, not the key; erase returns the next entry, which keeps the
    // loop valid.
    for (auto it = shared_bitmaps.begin(); it != shared_bitmaps.end();) {
        it = it->second == bmp ? shared_bitmaps.erase(it) : std::next(it);
    }
    bmp->location = {};
    return true;
}

// Copies the rows both sizes have in common into destination, unpacking compressed data on the
// way. Rows beyond the source height are not written, so their contents are up to the caller.
bool fbs_server::copy_bitmap_to(const fbsbitmap &bmp, u8 *destination, u64 destination_size, vec2 new_size) {
    const auto m = bitmap_memory(bmp);
    if (!m || !destination || new_size.x < 0 || new_size.y < 0) {
        return false;
    }
    const epoc::bitwise_bitmap &f = m->fields;
    const u64 rows = std::min<u64>(f.header.height, static_cast<u64>(new_size.y));
    const u64 source_stride = f.byte_width;
    const int bpp = static_cast<int>(f.header.bit_per_pixels);
    const int stride = epoc::get_byte_width(new_size.x, bpp);
    if (stride <= 0 && new_size.x > 0) {
        return false;
    }
    const u64 dest_stride = static_cast<u64>(std::max(stride, 0));
    // Checked in 64 bits before the first write: ten rows of 64 bytes need a destination of 640.
    if (rows * dest_stride > destination_size) {
        return false;
    }
    if (!m->data) {
        // Having no pixels is a success only if there was nothing to copy.
        return rows == 0;
    }
    const u32 compression = f.compression_type();
    if (f.compressed_in_ram && compression != 0) {
        common::ro_buf_stream in(m->data, m->data_size);
        // The writer gets both strides, because the unpacked bytes come as one run and have to be
        // laid out in rows of the new width.
        epoc::bitmap_copy_writer out(destination, source_stride, dest_stride, rows);
        switch (compression) {
        case 1:
            common::decompress_rle<8>(&in, &out);
            break;
        case 2:
            common::decompress_rle<12>(&in, &out);
            break;
        case 3:
            common::decompress_rle<16>(&in, &out);
            break;
        // Compression 5 holds 24-bit units, as the phone's own bitmaps do.
        case 4:
        case 5:
            common::decompress_rle<24>(&in, &out);
            break;
        case 6:
            common::decompress_rle<32>(&in, &out);
            break;
        default:
            LOG_ERROR(service_fbs, "Unknown compression type {} to get original data for resize", compression);
            return false;
        }
    } else {
        const u64 keep = std::min(source_stride, dest_stride);
        for (u64 y = 0; y < rows; ++y) {
            std::memcpy(destination + y * dest_stride, m->data + y * source_stride, keep);
        }
    }
    // s is how many bits the last 32-bit word of a source row really uses. Ten pixels of 8 bits
    // are 80 bits, so s is 16. When the row grows, the padding behind them may become visible
    // pixels, so it is set to ones. An s of 0 means that the last word is full and needs no
    // filling.
    const u32 s = static_cast<u32>((static_cast<u64>(f.header.width) * f.header.bit_per_pixels) % 32);
    if (dest_stride > source_stride && s != 0 && source_stride >= 4) {
        const u64 at = (source_stride & ~3ull) - 4;
        for (u64 y = 0; y < rows; ++y) {
            u32 w = 0;
            std::memcpy(&w, destination + y * dest_stride + at, 4);
            // With s of 16 the mask is 0xFFFF0000: the low 16 bits keep their pixels.
            w |= ~((1u << s) - 1);
            std::memcpy(destination + y * dest_stride + at, &w, 4);
        }
    }
    return true;
}

void fbs_server::snapshot_state(kernel::state_archive &archive) {
    service::typical_server::snapshot_state(archive);
    font_obj_container.snapshot_state(archive);
    archive(shared_bitmaps, rom_bitmaps, pixel_size_in_twips, default_glyph_bitmap_type);
    // A load gives the connection ids again that followed its save.
    u32 connections = connection_counter_.load();
    archive(connections);
    if (archive.is_loading()) {
        connection_counter_.store(connections);
    }
    // Which blocks of each heap are in use: the restored records live in
    // them, so a new allocation must not land there.
    {
        const std::lock_guard<std::recursive_mutex> guard(heap_lock);
        for (epoc::chunk_allocator *heap : {shared_heap_.get(), large_heap_.get()}) {
            // On a load the flag is replaced by the saved value, so has_heap tells about the state
            // and heap about this server. Without a heap here the blocks are still read, then
            // dropped, to keep the archive in step.
            u8 has_heap = heap ? 1 : 0;
            archive(has_heap);
            if (!has_heap) {
                continue;
            }
            std::vector<common::block_allocator::block_info> blocks = heap ? heap->blocks()
                                                                          : std::vector<common::block_allocator::block_info>{};
            u64 size = heap ? heap->size() : 0;
            archive.visit(blocks);
            archive(size);
            if (archive.is_loading() && heap) {
                heap->restore_blocks(std::move(blocks), size);
            }
        }
    }
    // The queue exists once the server was set up with it: a state says
    // whether it had one, so both sides read the same sequence.
    u8 has_compressor = compressor_ ? 1 : 0;
    archive(has_compressor);
    if (has_compressor && compressor_) {
        compressor_->snapshot_state(archive);
    } else if (has_compressor) {
        // Reads the saved queue into one that is thrown away, so that whatever follows in the
        // archive stays in place.
        compress_queue unused(this);
        unused.snapshot_state(archive);
    }
}

} // namespace tavrin
