#pragma once

// The font and bitmap server: its two guest chunks and their heaps, the
// objects guest handles refer to, the sessions and their dispatch, and the
// OS-version rules the bitmap and font code consults.
//
// Threads: requests arrive on the OS thread under the kernel lock. The heap
// lock (recursive: bitmap creation calls the heap functions while holding
// it) guards both guest heaps and every change to guest bitmap memory; it is
// a leaf lock. The connection counter is atomic.

#include <services/fbs/bitmap.h>
#include <services/fbs/compress_queue.h>
#include <services/fbs/palette.h>
#include <services/framework.h>

#include <common/epocver.h>
#include <common/types.h>
#include <kernel/thread.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tavrin {

namespace kernel {
class chunk;
class mutex;
namespace legacy {
class mutex;
}
} // namespace kernel

namespace epoc {
class chunk_allocator;
class font_store;
struct font_spec_base;
struct open_font_info;
}
namespace common {
class ro_stream;
}
class file;
class directory;
class io_system;
class guest_path;
class host_path;

class fbs_server;
class fbsfont;
namespace kernel {
class codeseg;
}

namespace epoc {
// What bitmaps the host makes for itself may use on this OS version: the
// current-display-mode field (kept as preset from epoc91 on) and clean
// (successor) bitmaps.
void query_fbs_feature_support(const fbs_server *server, bool &current_display_mode, bool &clean_bitmap);
} // namespace epoc

// An OS version as the value the kernel reports, for comparing with it.
constexpr int ver(epocver v) { return static_cast<int>(v); }

// "Fontbitmapserver" up to epoc80, "!Fontbitmapserver" above.
std::string get_fbs_server_name_by_epocver(int ver);
// The kernel's font and bitmap server, by its name for the OS version; null
// when there is none.
fbs_server *find_fbs_server(kernel_system *kern);

// A loaded bitmap shared between loads: the file's guest path and the
// bitmap's index in it.
struct fbsbitmap_cache_info {
    std::u16string path;
    u32 bitmap_id = 0;
    bool operator==(const fbsbitmap_cache_info &) const = default;
};

struct fbsbitmap_cache_info_hash {
    std::size_t operator()(const fbsbitmap_cache_info &info) const;
};

class fbscli : public service::typical_session {
public:
    u32 connection_id = 0;
    kernel::notify_info dirty_nof;
    bool support_current_display_mode = false;
    bool support_dirty_bitmap = false;
    // 36 bytes in the shared heap through which old clients get glyph
    // information; only up to epoc81b.
    u8 *legacy_glyph_block = nullptr;
    address legacy_glyph_block_address = 0;
    // Offsets in the shared chunk of the blocks made for this session's
    // glyph caches: only these are ever freed for it, whatever the guest
    // wrote into the caches' links and slots.
    std::set<u32> glyph_cache_blocks;

    fbscli(service::typical_server *svr, u64 client_ss_uid, epoc::version client_version);
    ~fbscli() override;

    void fetch(service::ipc_context *ctx) override;
    void snapshot_state(kernel::state_archive &archive) override;

    fbs_server *fbs();

    // Handlers of the session's functions (numbered as on epoc81b and later).
    void init(service::ipc_context *ctx);
    void close_handle(service::ipc_context *ctx);
    void set_pixel_size_in_twips(service::ipc_context *ctx);
    // Font requests.
    void num_typefaces(service::ipc_context *ctx);
    void typeface_support(service::ipc_context *ctx);
    void add_font_file_store(service::ipc_context *ctx);
    void remove_font_file_store(service::ipc_context *ctx);
    void get_font_by_uid(service::ipc_context *ctx);
    void duplicate_font(service::ipc_context *ctx);
    void rasterize_glyph(service::ipc_context *ctx);
    void get_face_attrib(service::ipc_context *ctx);
    void has_character(service::ipc_context *ctx);
    void set_default_glyph_bitmap_type(service::ipc_context *ctx);
    void get_default_glyph_bitmap_type(service::ipc_context *ctx);
    void get_nearest_font(service::ipc_context *ctx);
    void get_font_shaping(service::ipc_context *ctx);
    void delete_font_shaping(service::ipc_context *ctx);
    void get_twips_height(service::ipc_context *ctx);
    void get_font_table(service::ipc_context *ctx);
    void release_font_table(service::ipc_context *ctx);

    // Old clients on old OS versions read guest addresses in font records
    // and glyph caches; the others self-relative offsets.
    bool uses_guest_pointers();
    // The font a per-font request names in argument 0, or null.
    fbsfont *get_font_object(service::ipc_context *ctx);
    // Adds the font to the session's table, writes the 12-byte reply into
    // argument `index` and completes with 0; a full table completes with -4
    // (a font nobody holds then goes).
    void reply_font_handle(service::ipc_context *ctx, fbsfont *font, int index);
    // The bitmap-font and open-font records of a new font for the client;
    // null when the shared heap refuses. `blocks` gets the offsets of the
    // heap blocks made for them.
    u8 *create_bitmap_open_font(const epoc::open_font_info &face, const epoc::font_spec_base &req,
        kernel::process *client, std::vector<u32> &blocks);
    // Bitmap creation, loading and sharing.
    void create_bitmap(service::ipc_context *ctx);
    void duplicate_bitmap(service::ipc_context *ctx);
    void load_bitmap(service::ipc_context *ctx);
    void load_bitmap_fast(service::ipc_context *ctx);
    // The loading step of functions 17 and 55 over an open file.
    void load_bitmap_impl(service::ipc_context *ctx, file *source);
    // Resizing, compression requests and dirty notifications.
    void resize_bitmap(service::ipc_context *ctx);
    void compress_bitmap(service::ipc_context *ctx);
    void background_compress_bitmap(service::ipc_context *ctx);
    void get_clean_bitmap(service::ipc_context *ctx);
    void notify_dirty_bitmap(service::ipc_context *ctx);
    void cancel_notify_dirty_bitmap(service::ipc_context *ctx);
    void set_bitmap_size_in_twips(service::ipc_context *ctx);

    // The newest version of the bitmap behind a session handle, or null.
    fbsbitmap *bitmap_from_handle(u32 handle);
    // Adds the bitmap to the handle table: the triple (handle, server id,
    // record offset in the shared chunk), or none when the table is full.
    std::optional<epoc::bitmap_handle_triple> add_bitmap_handle(fbsbitmap *bmp);
    void unsupported(service::ipc_context *ctx);
};

class fbs_server : public service::typical_server {
public:
    static constexpr u32 shared_chunk_committed = 0x10000;
    static constexpr u32 shared_chunk_max_old = 0x600000;
    static constexpr u32 shared_chunk_max = 0x200000;
    static constexpr u32 large_chunk_max = 0x6000000;
    static constexpr u32 large_chunk_max_new = 0x8000000;
    static constexpr u32 first_connection_id = 0x1234;
    static constexpr u64 max_font_file_size = 64ull << 20;

    std::recursive_mutex heap_lock;
    epoc::palette_256 palette;
    // Bitmaps loaded with sharing, and those made for records in the ROM.
    std::unordered_map<fbsbitmap_cache_info, fbsbitmap *, fbsbitmap_cache_info_hash> shared_bitmaps;
    std::unordered_map<u32, fbsbitmap *> rom_bitmaps;
    service::normal_object_container font_obj_container;
    s32 pixel_size_in_twips[2] = {0, 0};
    u16 default_glyph_bitmap_type = 0;
    // The CBitmapFont virtual table in fntstr.dll, for the font records.
    address bmp_font_vtab = 0;
    // Resolves guest file handles; null when the device has none.
    service::server *file_server = nullptr;
    // Every face the server knows; filled once at initialisation.
    std::unique_ptr<epoc::font_store> fonts;
    // The guest font library whose bitmap-font vtable the records name.
    kernel::codeseg *font_library = nullptr;

    // As the kernel makes it: kern->create<fbs_server>(sys).
    fbs_server(kernel_system *kern, system *sys);
    ~fbs_server() override;

    void connect(service::ipc_context &ctx) override;
    void snapshot_state(kernel::state_archive &archive) override;

    // Makes the chunks, heaps and the large-bitmap mutex; run by the first
    // connect or the first bitmap made while a chunk is missing.
    bool initialize_server();
    bool initialized() const { return shared_chunk_ && large_chunk_ && shared_heap_ && large_heap_; }
    // Takes the phone's own palette from its guest libraries when it has one.
    void initialize_palette();

    // Font loading, in this order at initialisation: the guest drives' font
    // folders, the host folder of the user's fonts, the linked typefaces.
    void load_fonts(io_system *io);
    // The paths listed, each added.
    std::vector<guest_path> load_fonts_from_directory(io_system *io, directory *dir);
    // No file above max_font_file_size is read. A file added already (by
    // its path, in any case) is not read again: its faces are there.
    bool add_single_font(io_system *io, const guest_path &path);
    // The name's extension picks the adapter; without one, FreeType then GDR.
    bool add_font(common::ro_stream &stream, const std::string &name, bool custom);
    bool add_font_bytes(std::shared_ptr<const std::vector<u8>> data, const std::string &name, bool custom);
    void load_custom_fonts(const host_path &data_storage);
    void load_linked_fonts(io_system *io);
    void load_linked_fonts_from_directory(io_system *io, const guest_path &folder);
    // ":\System\Fonts\" up to epoc81a, ":\Resource\Fonts\" later.
    std::u16string font_folder() const;

    // Server fonts by id (binary search under the container's lock), and by
    // the guest address of their bitmap-font record.
    fbsfont *get_font(u32 id);
    fbsfont *look_for_font_with_address(u32 guest_address);
    // Frees the heap blocks made for a font's guest records, by the host's
    // own record of them: the records' pointers are the guest's to change.
    void destroy_font_records(const std::vector<u32> &blocks);
    // The glyph-cache list head (pointer sessions) and the cache table
    // (offset sessions), both made at initialisation.
    u8 *session_cache_link() const { return session_cache_link_; }
    u8 *session_cache_list() const { return session_cache_list_; }
    // A host pointer to size bytes at a guest address of the shared chunk;
    // null unless they lie in its committed part.
    u8 *shared_host_pointer(address guest_address, u64 size) const;
    // How many bytes can be read from a host pointer: to the end of the
    // committed part of the chunk whose reserved range holds it (0 past
    // that), else to the end of the ROM image; 0 anywhere else.
    u64 readable_bytes_from(const void *pointer) const;

    void *allocate_general_data_impl(u64 size);
    bool free_general_data_impl(const void *pointer);
    void *allocate_large_data(u64 size);
    bool free_large_data(const void *pointer);
    // Large-heap memory for pixel data, past the zeroed large-data offset.
    void *allocate_bitmap_pixels(u64 size);

    // 5 below epoc7, 4 for epoc7, 3 for epoc80 to epoc81b, 2 for epoc93fp1;
    // otherwise 1 once a guest opened the large-bitmap mutex, else 0.
    int legacy_level() const;
    // Whether new data of that size goes to the large chunk.
    bool is_large_bitmap(u32 size) const;
    bool is_heap_busy() const;
    void spin_wait_heap(int n);
    // The next connection id.
    u32 init();

    // The one accessor of a bitmap's record and data: checks in 64 bits that
    // the 76 bytes and the whole data block (reserve rows included) lie in
    // the committed part of one of the server's chunks or in the ROM image,
    // and that uncompressed rows fit the data. None, with a log line, when
    // they do not.
    std::optional<epoc::bitmap_memory> bitmap_memory(const fbsbitmap &bmp);
    // The bitmap made for a record stored in the ROM at a guest address, made
    // once and kept; null when the address holds no whole bitmap record.
    fbsbitmap *get_rom_bitmap(address addr);
    // Where a record at a host pointer lives, for a new fbsbitmap; an empty
    // location when the pointer is not inside the shared chunk.
    bitmap_location locate_shared(const void *object);
    // Frees the record and its data once nothing refers to the bitmap; a data
    // block that fails the check is kept.
    bool free_bitmap(fbsbitmap *bmp);
    // Checks a creation request before anything is allocated: sizes not
    // negative, a byte width for the mode, and a block (reserve rows
    // included, 64-bit) the large chunk can hold. None when refused.
    std::optional<epoc::bitmap_plan> plan_bitmap(const epoc::fbs_bitmap_data_info &info, bool allocate_data) const;
    // A new bitmap with white data (or the source pixels), or null when the
    // request is refused or memory cannot be had.
    fbsbitmap *create_bitmap(const epoc::fbs_bitmap_data_info &info, bool allocate_data, bool support_current_mode,
        bool support_clean);
    // Decoded pixel data of one bitmap of a file, in the heap the size
    // chooses; code 0 large chunk, 4 shared heap, 1 no memory, 2 no such
    // index, 3 unreadable data.
    u8 *load_data_to_rom(loader::mbm_file &mbm, u64 index, u64 &size, int &code);
    // Turns a bitmap that holds vector icon data into plain pixels: the NVG
    // data rendered through its SVG form, or the icon's solid colour; false
    // when it holds none, its sizes do not fit or the data does not render.
    bool rasterize_nvg_bitmap(fbsbitmap *bmp);
    // Copies the bitmap's pixels into a buffer of another size: rows are cut
    // or kept, compressed data decoded. False when the bitmap fails the check.
    bool copy_bitmap_to(const fbsbitmap &bmp, u8 *destination, u64 destination_size, vec2 new_size);

    kernel::chunk *shared_chunk() const { return shared_chunk_; }
    kernel::chunk *large_chunk() const { return large_chunk_; }
    u8 *shared_base() const { return shared_base_; }
    u8 *large_base() const { return large_base_; }
    u32 large_data_offset() const { return large_data_offset_; }
    // Guest address of a host pointer into the shared chunk; 0 outside it.
    address shared_guest_address(const void *pointer) const;
    kernel::kernel_obj *large_bitmap_access_mutex() const { return large_bitmap_mutex_; }
    const std::atomic<u32> &connection_counter() const { return connection_counter_; }
    // Null unless "fbs-enable-compression-queue" was on at initialisation.
    compress_queue *compressor() const { return compressor_.get(); }
    // True while the server destroys its bitmaps: they go in any order, so
    // none touches another.
    bool closing() const { return closing_; }
    // Aborts the compression queue and joins its thread.
    void stop_compressor();

private:
    kernel::chunk *shared_chunk_ = nullptr;
    kernel::chunk *large_chunk_ = nullptr;
    u8 *shared_base_ = nullptr;
    u8 *large_base_ = nullptr;
    u32 large_data_offset_ = 0;
    std::unique_ptr<epoc::chunk_allocator> shared_heap_;
    std::unique_ptr<epoc::chunk_allocator> large_heap_;
    kernel::kernel_obj *large_bitmap_mutex_ = nullptr;
    std::atomic<u32> connection_counter_{first_connection_id};
    // The font files added, by their lower-case guest paths.
    std::set<std::u16string> font_files_;
    u8 *session_cache_list_ = nullptr;
    u8 *session_cache_link_ = nullptr;
    std::unique_ptr<compress_queue> compressor_;
    bool closing_ = false;
    std::thread compressor_thread_;

    int version() const;
};

} // namespace tavrin
