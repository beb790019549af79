// Window-server bitmaps. Threads: see bitmap.h.

#include <services/window/classes/bitmap.h>

#include <services/fbs/bitmap.h>
#include <services/fbs/fbs.h>
#include <services/window/client.h>
#include <services/window/window.h>

#include <common/log.h>
#include <kernel/kernel.h>
#include <kernel/state_archive.h>
#include <kernel/svc/call_support.h>
#include <mem/mem.h>
#include <services/context.h>

namespace tavrin::epoc {

namespace {

enum wsbitmap_opcode : u16 {
    wsbitmap_free = 0,
};

// The host byte of the object's first byte, when every byte of it is mapped
// and the host range is contiguous.
u8 *bitmap_object_host(window_server *ws, address addr) {
    kernel_system *kern = ws ? ws->get_kernel_system() : nullptr;
    memory_system *mem = kern ? kern->get_memory_system() : nullptr;
    if (!mem || addr == 0) {
        return nullptr;
    }
    const u64 last = u64{addr} + bitwise_bitmap_size - 1;
    if (last > 0xFFFFFFFFull) {
        return nullptr;
    }
    // A bitmap of the font and bitmap server's chunks is named by its
    // server handle, never by address: only the ROM is looked at.
    if (!kern->is_address_in_rom(addr) || !kern->is_address_in_rom(static_cast<address>(last))) {
        return nullptr;
    }
    auto *first = static_cast<u8 *>(mem->get_real_pointer(addr, -1));
    auto *end = static_cast<u8 *>(mem->get_real_pointer(static_cast<address>(last), -1));
    if (!first || end != first + (bitwise_bitmap_size - 1)) {
        return nullptr;
    }
    return first;
}

} // namespace

bool is_bitmap_object_address(window_server *ws, address addr) { return bitmap_object_host(ws, addr) != nullptr; }

wsbitmap::wsbitmap(window_server_client *client, address bitmap_address, fbsbitmap *handle)
    : window_client_obj(client, nullptr)
    , bitmap_address(bitmap_address)
    , parent(handle) {
    if (parent) {
        parent->ref();
    }
}

wsbitmap::~wsbitmap() {
    if (parent) {
        parent->deref();
    }
}

bool wsbitmap::execute_command(service::ipc_context &ctx, ws_cmd &cmd) {
    if (cmd.type == wsbitmap_free) {
        ctx.complete(error::none);
        client->delete_object(cmd.obj_handle);
        return true;
    }
    LOG_ERROR(service_window, "Unimplemented wsbitmap opcode {}", cmd.type);
    ctx.complete(error::not_supported);
    return false;
}

void wsbitmap::snapshot_state(kernel::state_archive &archive) { archive(bitmap_address, parent); }

bitwise_bitmap *wsbitmap::bitmap() const {
    return reinterpret_cast<bitwise_bitmap *>(bitmap_object_host(get_ws(), bitmap_address));
}

fbsbitmap *wsbitmap::get_and_update_parent() {
    fbsbitmap *newest = parent ? parent->final_clean() : nullptr;
    if (newest && newest != parent) {
        // The successor is held before the old bitmap is let go.
        newest->ref();
        parent->deref();
        parent = newest;
    }
    return parent;
}

fbsbitmap *find_fbs_bitmap(window_server *ws, u32 handle) {
    auto *fbs = ws ? dynamic_cast<fbs_server *>(ws->get_fbs_server()) : nullptr;
    if (!fbs || !handle) {
        return nullptr;
    }
    if (auto *bmp = fbs->object_container().get<fbsbitmap>(handle)) {
        return bmp;
    }
    return fbs->get_rom_bitmap(handle);
}

wsbitmap *find_wsbitmap(window_server_client &client, u32 handle) {
    auto *bmp = dynamic_cast<wsbitmap *>(client.get_object(handle));
    if (!bmp || (!bmp->parent && !bmp->bitmap())) {
        return nullptr;
    }
    return bmp;
}

} // namespace tavrin::epoc
