#include <kernel/svc/call_support.h>
#include <kernel/svc/memory_calls.h>
#include <kernel/svc/handlers.h>

#include <bridge/bridge.h>
#include <bridge/guest_copy.h>

#include <common/log.h>

#include <kernel/chunk.h>
#include <kernel/process.h>
#include <kernel/thread.h>

#include <cstring>
#include <string>

namespace tavrin::epoc {

namespace {

// Host pointers from the bridge are only as aligned as the guest's address.
int load_int(const int *from) {
    int value;
    std::memcpy(&value, from, sizeof(value));
    return value;
}

void store_int(int *to, int value) { std::memcpy(to, &value, sizeof(value)); }

// Guest counters wrap as the ARM's adds do.
int wrap_add(int value, int delta) { return static_cast<int>(static_cast<u32>(value) + static_cast<u32>(delta)); }

// The guest's copy of the local data keeps the heap word as well.
void mirror_heap(kernel::thread *thr) {
    if (!thr->local_data_chunk || !thr->own_process) {
        return;
    }
    const address block = thr->local_data_chunk->base(thr->own_process);
    if (block == 0) {
        return;
    }
    hle::write_guest_value<u32>(thr->own_process, block + kernel::local_data_guest_offset, thr->local_data.heap);
}

// Adds delta to the word when it holds more than 0; the old value either way.
int safe_step(kernel_system *kern, ptr<int> value, int delta) {
    kernel::process *pr = kern->crr_process();
    const auto old = hle::read_guest_value<s32>(pr, value.ptr_address);
    if (!old) {
        LOG_WARN(kernel, "Counter at 0x{:X} is not mapped", value.ptr_address);
        return 0;
    }
    if (*old > 0) {
        hle::write_guest_value<s32>(pr, value.ptr_address, wrap_add(*old, delta));
    }
    return *old;
}

int locked_step(int *value, int delta) {
    if (!value) {
        LOG_WARN(kernel, "Counter is not mapped");
        return 0;
    }
    const int old = load_int(value);
    store_int(value, wrap_add(old, delta));
    return old;
}

} // namespace

// Defined with the barrier dump.
void dump_imb_range(kernel_system *kern, kernel::process *pr, address addr, u32 size);

chunk_params chunk_params_from_attributes(u32 attributes) {
    chunk_params p;
    if (attributes & chunk_attr_disconnected) {
        p.type = kernel::chunk_type::disconnected;
    } else if (attributes & chunk_attr_double_ended) {
        p.type = kernel::chunk_type::double_ended;
    } else {
        p.type = kernel::chunk_type::normal;
    }
    p.access = (attributes & chunk_attr_global) ? kernel::chunk_access::global : kernel::chunk_access::local;
    p.perm = (attributes & chunk_attr_code) ? prot::read_write_exec : prot::read_write;
    return p;
}

int create_chunk_handle(kernel_system *kern, kernel::process *pr, const chunk_params &params,
                        kernel::owner_type owner) {
    auto *c = kern->create<kernel::chunk>(kern->get_memory_system(), pr, params.name, params.bottom, params.top,
                                          params.max_size, params.perm, params.type, params.access, params.attrib,
                                          params.clear_byte, false, 0u, nullptr);
    const u32 handle = kern->open_handle(c, owner);
    if (handle == kernel::invalid_handle) {
        // Nothing holds the chunk: let it go rather than keep its memory.
        kern->destroy(c);
        return error::no_memory;
    }
    if (!c->model_chunk()) {
        kern->close(handle);
        return error::no_memory;
    }
    return static_cast<int>(handle);
}

int chunk_adjust_by_type(kernel::chunk *c, u32 type, s32 a1, s32 a2) {
    // Sizes and bounds travel sign-extended; a negative one is far out of range.
    const auto size1 = static_cast<std::size_t>(static_cast<s64>(a1));
    const auto size2 = static_cast<std::size_t>(static_cast<s64>(a2));
    switch (type) {
    case 0:
        return c->adjust(size1) ? error::none : error::no_memory;
    case 1:
        return c->adjust_de(size1, size2) ? error::none : error::no_memory;
    case 2:
        return c->commit_symbian_compat(static_cast<u32>(a1), size2);
    case 3:
        return c->decommit(static_cast<u32>(a1), size2) ? error::none : error::general;
    case 4: {
        const s64 offset = c->allocate(size1);
        return offset < 0 ? error::no_memory : static_cast<int>(offset);
    }
    case 5:
    case 6:
        return error::none;
    default:
        return error::general;
    }
}

int chunk_new(kernel_system *kern, int owner, ptr<desc<char>> name, ptr<chunk_create> create) {
    kernel::process *pr = kern->crr_process();
    chunk_create rec;
    if (!hle::read_guest(pr, create.ptr_address, &rec, chunk_create_read_size)) {
        LOG_ERROR(kernel, "Chunk creation record at 0x{:X} is not mapped", create.ptr_address);
        return error::general;
    }
    chunk_params p = chunk_params_from_attributes(rec.attributes);

    const auto name_text = svc::read_des<char>(pr, name.ptr_address);
    const bool has_name = name_text.has_value();
    const bool unnamed = !has_name || name_text->empty();
    if ((rec.attributes & chunk_attr_global) && unnamed) {
        p.attrib = kernel::chunk_attrib::anonymous;
    }
    if (has_name) {
        p.name = *name_text;
    }
    p.bottom = static_cast<u32>(rec.initial_bottom);
    p.top = static_cast<u32>(rec.initial_top);
    p.max_size = static_cast<u64>(static_cast<s64>(rec.max_size));
    p.clear_byte = rec.clear_byte;

    const auto table = owner == 0 ? kernel::owner_type::process : kernel::owner_type::thread;
    return create_chunk_handle(kern, pr, p, table);
}

ptr<unsigned char> chunk_base(kernel_system *kern, u32 handle) {
    kernel::chunk *c = svc::object_of<kernel::chunk>(kern, handle);
    return c ? ptr<unsigned char>(c->base(kern->crr_process())) : ptr<unsigned char>(0);
}

int chunk_size(kernel_system *kern, u32 handle) {
    kernel::chunk *c = svc::object_of<kernel::chunk>(kern, handle);
    return c ? static_cast<int>(c->committed()) : error::bad_handle;
}

int chunk_max_size(kernel_system *kern, u32 handle) {
    kernel::chunk *c = svc::object_of<kernel::chunk>(kern, handle);
    return c ? static_cast<int>(c->max_size()) : error::bad_handle;
}

int chunk_bottom(kernel_system *kern, u32 handle) {
    kernel::chunk *c = svc::object_of<kernel::chunk>(kern, handle);
    return c ? static_cast<int>(c->bottom_offset()) : error::bad_handle;
}

int chunk_top(kernel_system *kern, u32 handle) {
    kernel::chunk *c = svc::object_of<kernel::chunk>(kern, handle);
    return c ? static_cast<int>(c->top_offset()) : error::bad_handle;
}

int chunk_adjust(kernel_system *kern, u32 handle, int type, int a1, int a2) {
    kernel::chunk *c = svc::object_of<kernel::chunk>(kern, handle);
    if (!c) {
        return error::bad_handle;
    }
    return chunk_adjust_by_type(c, static_cast<u32>(type), a1, a2);
}

ptr<void> heap(kernel_system *kern) {
    kernel::thread *thr = kern->crr_thread();
    const address h = thr ? thr->local_data.heap : 0;
    if (h == 0) {
        LOG_WARN(kernel, "Allocator is not available.");
    }
    return ptr<void>(h);
}

ptr<void> heap_switch(kernel_system *kern, ptr<void> new_heap) {
    kernel::thread *thr = kern->crr_thread();
    if (!thr) {
        return ptr<void>(0);
    }
    const address old = thr->local_data.heap;
    thr->local_data.heap = new_heap.ptr_address;
    mirror_heap(thr);
    return ptr<void>(old);
}

void heap_created(kernel_system *, u32 max_size, u32 allocated_size, u32 addr) {
    LOG_TRACE(kernel, "New heap created at address = 0x{:X}, allocated size = 0x{:X}, max size = 0x{:X}", addr,
              allocated_size, max_size);
}

void imb_range(kernel_system *kern, ptr<void> addr, u32 size) {
    kernel::process *pr = kern->crr_process();
    if (pr && size <= imb_range_callback_limit && pr->get_ptr_on_addr_space(addr.ptr_address)) {
        kern->run_imb_range_callback(pr, addr.ptr_address, size);
        const config::state *settings = kern->get_settings();
        if (settings && settings->dump_imb_range_code) {
            dump_imb_range(kern, pr, addr.ptr_address, size);
        }
    }
    if (arm::core *cpu = kern->get_cpu()) {
        cpu->imb_range(addr.ptr_address, size);
    }
}

int locked_inc_32(kernel_system *, int *value) { return locked_step(value, 1); }

int locked_dec_32(kernel_system *, int *value) { return locked_step(value, -1); }

int safe_inc_32(kernel_system *kern, ptr<int> value) { return safe_step(kern, value, 1); }

int safe_dec_32(kernel_system *kern, ptr<int> value) { return safe_step(kern, value, -1); }

u32 superpage_config(kernel_system *) { return 0; }

} // namespace tavrin::epoc

namespace tavrin::epoc::svc {

#define TAVRIN_ADD_MEMORY(name) add_handler<&epoc::name>(handlers, #name)

void add_memory_handlers(handler_map &handlers) {
    TAVRIN_ADD_MEMORY(chunk_new);
    TAVRIN_ADD_MEMORY(chunk_base);
    TAVRIN_ADD_MEMORY(chunk_size);
    TAVRIN_ADD_MEMORY(chunk_max_size);
    TAVRIN_ADD_MEMORY(chunk_bottom);
    TAVRIN_ADD_MEMORY(chunk_top);
    TAVRIN_ADD_MEMORY(chunk_adjust);
    TAVRIN_ADD_MEMORY(heap);
    TAVRIN_ADD_MEMORY(heap_switch);
    TAVRIN_ADD_MEMORY(heap_created);
    TAVRIN_ADD_MEMORY(imb_range);
    TAVRIN_ADD_MEMORY(locked_inc_32);
    TAVRIN_ADD_MEMORY(locked_dec_32);
    TAVRIN_ADD_MEMORY(safe_inc_32);
    TAVRIN_ADD_MEMORY(safe_dec_32);
    TAVRIN_ADD_MEMORY(superpage_config);
}

#undef TAVRIN_ADD_MEMORY

} // namespace tavrin::epoc::svc
