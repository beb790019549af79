#pragma once

// Window-server bitmaps: the server's own reference to a guest bitmap of the
// font and bitmap server, which drawing commands may name by the window
// server's handle instead of the bitmap server's.
//
// Threads: the OS thread, inside a client's command buffer, under the kernel
// lock.

#include <services/window/classes/wsobj.h>

#include <common/types.h>

namespace tavrin {
class fbsbitmap;
}

namespace tavrin::epoc {

struct bitwise_bitmap; // the guest bitmap object, read in place

// The guest bitmap object's size: a guest address names one only when all of
// it can be read.
constexpr u32 bitwise_bitmap_size = 76;

// True when the whole bitmap object at addr lies in mapped memory of the ROM
// or of the font and bitmap server's chunks, and reads as one host range.
bool is_bitmap_object_address(window_server *ws, address addr);

class wsbitmap : public window_client_obj {
public:
    // Kept as a guest address: the memory under it may go, so it is
    // translated again at each use.
    address bitmap_address = 0;
    // The bitmap server's object of the bitmap, holding one reference; null
    // for a bitmap named by address.
    fbsbitmap *parent = nullptr;

    // Created with no screen; holds a reference on the handle, if any.
    wsbitmap(window_server_client *client, address bitmap_address, fbsbitmap *handle);
    ~wsbitmap() override;

    bool execute_command(service::ipc_context &ctx, ws_cmd &cmd) override;
    void snapshot_state(kernel::state_archive &archive) override;

    // The guest object as it is mapped now; null once its memory is gone.
    bitwise_bitmap *bitmap() const;
    // Follows the parent to the newest clean (compressed or resized)
    // successor the bitmap server made of it, moving the reference there.
    fbsbitmap *get_and_update_parent();
};

// What a drawing command's bitmap handle names: the font and bitmap
// server's bitmap of that id, else the server's bitmap made for a bitmap
// record at that ROM address; null for neither, or without that server.
fbsbitmap *find_fbs_bitmap(window_server *ws, u32 handle);

// The ws-bitmap a handle names; null (answered -8 by the caller) for a free,
// stale or invalid handle, an object of another kind, or a bitmap whose
// memory is no longer mapped.
wsbitmap *find_wsbitmap(window_server_client &client, u32 handle);

} // namespace tavrin::epoc
