// The OpenGL ES 2.0 entry functions: shaders, programs and uniforms, the
// generic vertex attributes, renderbuffers, framebuffers and pixel reads.
// Guest OS thread, inside dispatch calls under the kernel lock. Every guest
// pointer is reached through a view, so nothing past the guest's own
// buffers is read or written.

#include "libraries/gles2/gles2_entries.h"
#include "libraries/egl/egl_controller.h"
#include "libraries/gles2/gles2_context.h"
#include "libraries/gles2/gles2_framebuffers.h"
#include "libraries/gles2/gles2_programs.h"
#include "libraries/gles_shared/gl_enums.h"
#include "libraries/gles_shared/gles_conversions.h"
#include "libraries/gles_shared/gles_entry.h"

#include <bridge/guest_copy.h>
#include <bridge/guest_view.h>
#include <drivers/graphics/graphics.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace tavrin::dispatch {

namespace {

using es2_call = gles_call<egl_context_es2>;
using view = hle::guest_view<>;

// The text glShaderSource gathers from its pieces may not pass this size. A longer source is
// refused with GL_INVALID_VALUE while the text is still in a local string, so the shader object
// has not been touched by then.
constexpr std::size_t max_shader_source = 1u << 20;
// A uniform upload the guest cannot mean: more than any program holds.
constexpr u64 max_uniform_bytes = 1u << 20;

// Runs fn on the current ES 2 context, handed over as the call wrapper (errors, driver, process,
// memory account) and the context itself. Entries that return something keep the result outside
// and set it by reference, so an early return inside the body leaves the default they started
// with, such as 0 for a name or -1 for a location.
template <typename F>
void with_es2(system *sys, F &&fn) {
    with_gles_context<egl_context_es2>(sys, egl_context_type::es2, std::forward<F>(fn));
}

// The object of a name with the lookup errors of the ES 2 entries: null
// with the error recorded, or null and nothing for an empty slot.
template <typename T>
T *lookup(const es2_call &call, u32 name, gles_object_type kind) {
    // The name table answers with a pointer to the slot, not to the object. That gives three cases
    // to tell apart: no slot at all (null), a slot that holds no object (an empty unique_ptr), and
    // a slot with an object whose kind still has to be checked.
    std::unique_ptr<gles_driver_object> *slot = call->object_namespace->objects.get(name);
    if (!slot) {
        call.error(gl_error::invalid_value);
        return nullptr;
    }
    if (!*slot) {
        return nullptr;
    }
    // Shaders, programs, textures and framebuffers share one set of names, so a valid name can
    // belong to the wrong kind. A framebuffer's name passed to glCompileShader ends here with
    // GL_INVALID_OPERATION, while a name without a slot gets GL_INVALID_VALUE.
    if ((*slot)->object_type() != kind) {
        call.error(gl_error::invalid_operation);
        return nullptr;
    }
    // The cast is unchecked. It holds only because kind was compared just above, so T and kind
    // must be passed as a matching pair at each call.
    return static_cast<T *>(slot->get());
}

// A new object of the share group, its entry on the caller's account; 0,
// with GL_OUT_OF_MEMORY, when the group holds all it may or the entry is
// refused.
u32 add_object(const es2_call &call, std::unique_ptr<gles_driver_object> object) {
    // The entry is charged before the object joins the group. When the charge is refused the
    // object, owned by this function's parameter, is destroyed on return and the name table is
    // unchanged.
    common::host_memory_charge entry;
    if (!call.charge(entry, gles_driver_object::entry_host_bytes)) {
        return 0;
    }
    const u32 name = call->object_namespace->add_object(std::move(object), std::move(entry));
    if (name == 0) {
        call.error(gl_error::out_of_memory);
    }
    return name;
}

// A plain question that records no GL error, unlike lookup. That suits the glIs queries, which
// answer false for an unknown name, and the delete loop, which skips names that do not match.
bool kind_in_slot(gles_object_namespace &ns, u32 name, gles_object_type kind) {
    std::unique_ptr<gles_driver_object> *slot = ns.objects.get(name);
    return slot && *slot && (*slot)->object_type() == kind;
}

// glIsShader and its kin: whether the current context's share group names an
// object of the kind.
bool names_a(system *sys, u32 name, gles_object_type kind) {
    // Any current GLES context will do here, not only an ES 2 one, because the answer depends on
    // the share group's name table alone. The result stays false if the body does not run.
    bool result = false;
    with_any_gles_context(sys, [&](const auto &, egl_context_es_shared &c) {
        result = kind_in_slot(*c.object_namespace, name, kind);
    });
    return result;
}

// glDeleteShader and glDeleteProgram: name 0 is refused, an unknown name or
// one of another kind is the look-up's error.
template <typename T>
void delete_named(system *sys, u32 name, gles_object_type kind) {
    with_es2(sys, [&](const es2_call &call, egl_context_es2 &) {
        if (name == 0) {
            call.error(gl_error::invalid_value);
            return;
        }
        // Removal is left to the object instead of taking it out of the name table here. GL keeps
        // a shader that is still attached, or a program still in use, alive after its delete, and
        // the delete_pending flag of both kinds is what GL_DELETE_STATUS reports in the meantime.
        if (T *object = lookup<T>(call, name, kind)) {
            object->delete_object();
        }
    });
}

// A NUL-terminated guest string of at most `limit` bytes, page by page, so
// a string that runs into an unmapped page fails instead of reading on.
bool read_guest_cstring(kernel::process *pr, address at, std::size_t limit, std::string &out) {
    // The distance to the end of the page is found with a mask below, which needs the page size to
    // be a power of two. The running address is 64 bits wide, so stepping past the last 32-bit
    // page gives a large number that the limit check catches instead of wrapping to 0.
    const u64 page = hle::detail::guest_page_size(pr);
    u64 addr = at;
    while (true) {
        if (addr >= hle::detail::guest_address_limit) {
            return false;
        }
        // The first piece runs only to the end of its page, and later ones start on a page
        // boundary. With 4096-byte pages a string at 0x1FF0 gives 0x1000 - 0xFF0 = 16 bytes first,
        // then whole pages from 0x2000. Each page is therefore looked up on its own, and the next
        // one is not touched when the NUL was already found.
        const u64 chunk = page - (addr & (page - 1));
        const auto *bytes = static_cast<const u8 *>(hle::get_raw_pointer(pr, static_cast<address>(addr), chunk));
        if (!bytes) {
            return false;
        }
        const void *nul = std::memchr(bytes, 0, chunk);
        const std::size_t take = nul ? static_cast<std::size_t>(static_cast<const u8 *>(nul) - bytes) : chunk;
        // On failure out may already hold text from earlier pages. The callers drop their string
        // when this returns false, and a new caller has to do the same.
        if (out.size() + take > limit) {
            return false;
        }
        out.append(reinterpret_cast<const char *>(bytes), take);
        if (nul) {
            return true;
        }
        addr += chunk;
    }
}

// At most bufSize - 1 characters and a NUL; `length` gets the count.
void write_guest_string(const std::string &text, s32 buf_size, view length, view dest) {
    // A buffer of 0 has no room even for the NUL, so neither the text nor the length is written.
    // The early return also keeps the subtraction below from reaching -1, which would turn into a
    // huge size.
    if (buf_size <= 0) {
        return;
    }
    // For the text "hello" and a buffer of 4, n is min(5, 3) = 3: the guest receives "hel" and a
    // NUL, and length becomes 3. The NUL is not part of the count.
    const std::size_t n = std::min<std::size_t>(text.size(), static_cast<std::size_t>(buf_size) - 1);
    std::vector<char> bytes(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
    bytes.push_back('\0');
    // The length is written only after the text got through, so a buffer that cannot be written
    // leaves the guest's length variable as it was.
    if (!dest.write_bytes(0, bytes.data(), bytes.size())) {
        return;
    }
    if (length) {
        const s32 written = static_cast<s32>(n);
        length.write_bytes(0, &written, 4);
    }
}

// The type of the argument decides how many guest bytes change, which is why call sites cast to
// s32 or pass a typed zero. A failed write is not reported: the result of write_bytes is dropped
// and no GL error is recorded.
template <typename T>
void write_value(view dest, const T &value) {
    dest.write_bytes(0, &value, sizeof(T));
}

// Shaders

u32 gl_create_shader_emu(system *sys, u32 type) {
    // 0 is what GL returns for a failed create. It stays in place for a bad type and also when
    // add_object is refused, which records its own error.
    u32 result = 0;
    with_es2(sys, [&](const es2_call &call, egl_context_es2 &c) {
        if (type != GL_FRAGMENT_SHADER && type != GL_VERTEX_SHADER) {
            call.error(gl_error::invalid_enum);
            return;
        }
        const auto module =
            type == GL_VERTEX_SHADER ? drivers::shader_module_type::vertex : drivers::shader_module_type::fragment;
        result = add_object(call, std::make_unique<gles_shader_object>(*c.object_namespace, module));
    });
    return result;
}

// Joins the guest's pieces into one local string and hands it to the shader only at the end. A bad
// pointer, a size over the limit or a refused memory charge therefore leaves the shader with its
// former source. The guest passes two arrays, 32-bit string addresses and optional signed lengths,
// and a missing length array or a negative length means that the piece ends at its NUL.
void gl_shader_source_emu(system *sys, u32 shader, s32 count, view strings, view lengths) {
    with_es2(sys, [&](const es2_call &call, egl_context_es2 &) {
        if (!strings || count <= 0 || shader == 0) {
            call.error(gl_error::invalid_value);
            return;
        }
        auto *object = lookup<gles_shader_object>(call, shader, gles_object_type::shader);
        if (!object) {
            return;
        }
        const hle::guest_view<u32> addresses(strings.process(), strings.guest_address());
        const hle::guest_view<s32> sizes(lengths.process(), lengths.guest_address());
        // Both arrays are checked in full before the loop starts, so a large count with too little
        // memory behind it fails at once instead of after many pieces were copied. The lengths
        // array is optional and is only checked when it was given.
        if (!addresses.mapped(static_cast<u64>(count)) || (lengths && !sizes.mapped(static_cast<u64>(count)))) {
            call.error(gl_error::invalid_value);
            return;
        }
        std::string text;
        for (s32 i = 0; i < count; ++i) {
            const std::optional<u32> at = addresses.get(static_cast<u64>(i));
            // Without a length array each piece gets -1, which leads into the same branch as a
            // negative length from the guest.
            const std::optional<s32> size = lengths ? sizes.get(static_cast<u64>(i)) : std::optional<s32>(-1);
            if (!at || !size) {
                call.error(gl_error::invalid_value);
                return;
            }
            if (*size < 0) {
                if (*at == 0 || !read_guest_cstring(call.process, *at, max_shader_source - text.size(), text)) {
                    call.error(gl_error::invalid_value);
                    return;
                }
                continue;
            }
            // The sum is made in 64 bits and compared before the resize, so a huge length from the
            // guest cannot make the host allocate for it. A piece that brings the text to exactly
            // the limit is still accepted.
            if (static_cast<u64>(*size) + text.size() > max_shader_source) {
                call.error(gl_error::invalid_value);
                return;
            }
            const std::size_t from = text.size();
            text.resize(from + static_cast<std::size_t>(*size));
            // A piece of length 0 is allowed to have a null address, since nothing is read from
            // it. For other lengths the text was already grown and the bytes are copied straight
            // into the new tail.
            if (*size > 0 && (*at == 0 || !hle::read_guest(call.process, *at, text.data() + from,
                                                           static_cast<std::size_t>(*size)))) {
                call.error(gl_error::invalid_value);
                return;
            }
        }
        // GL_OUT_OF_MEMORY past the budget, the source as it was.
        if (!call.charge(object->text_memory, object->text_bytes_with(text))) {
            return;
        }
        object->set_source(text);
    });
}

void gl_compile_shader_emu(system *sys, u32 shader) {
    with_es2(sys, [&](const es2_call &call, egl_context_es2 &c) {
        auto *object = lookup<gles_shader_object>(call, shader, gles_object_type::shader);
        if (!object) {
            return;
        }
        // Driver modules waiting for their destroy are sent off once 15 have gathered, before the
        // compile. A guest that compiles over and over thus does not let the queue grow without
        // end.
        if (c.shader_modules_to_destroy.size() >= egl_context_es2::destroy_batch) {
            c.destroy_waiting(call.driver, c.shader_modules_to_destroy);
        }
        object->compile(call.driver);
    });
}

// The value is collected first and written after the switch, so an unknown pname records
// GL_INVALID_ENUM and leaves the guest's variable alone.
void gl_get_shader_iv_emu(system *sys, u32 shader, u32 pname, view params) {
    with_es2(sys, [&](const es2_call &call, egl_context_es2 &) {
        if (!params) {
            call.error(gl_error::invalid_value);
            return;
        }
        auto *object = lookup<gles_shader_object>(call, shader, gles_object_type::shader);
        if (!object) {
            return;
        }
        s32 value = 0;
        switch (pname) {
        case GL_SHADER_TYPE:
            value = object->module_type == drivers::shader_module_type::vertex ? GL_VERTEX_SHADER : GL_FRAGMENT_SHADER;
            break;
        case GL_DELETE_STATUS:
            value = object->delete_pending;
            break;
        case GL_COMPILE_STATUS:
            value = object->compile_status;
            break;
        case GL_INFO_LOG_LENGTH:
            value = static_cast<s32>(object->info_log.size());
            break;
        case GL_SHADER_SOURCE_LENGTH:
            value = static_cast<s32>(object->source.size());
            break;
        default:
            call.error(gl_error::invalid_enum);
            return;
        }
        write_value(params, value);
    });
}

// Shared body of glGetShaderSource and glGetShaderInfoLog, with log choosing the text. A negative
// buffer size is an error, but 0 is accepted and writes nothing, as write_guest_string returns at
// once for it.
void shader_text_out(system *sys, u32 shader, s32 buf_size, view length, view dest, bool log) {
    with_es2(sys, [&](const es2_call &call, egl_context_es2 &) {
        if (!dest || buf_size < 0) {
            call.error(gl_error::invalid_value);
            return;
        }
        auto *object = lookup<gles_shader_object>(call, shader, gles_object_type::shader);
        if (!object) {
            return;
        }
        write_guest_string(log ? object->info_log : object->source, buf_size, length, dest);
    });
}

void gl_get_shader_source_emu(system *sys, u32 shader, s32 buf_size, view length, view source) {
    shader_text_out(sys, shader, buf_size, length, source, false);
}

void gl_get_shader_info_log_emu(system *sys, u32 shader, s32 buf_size, view length, view log) {
    shader_text_out(sys, shader, buf_size, length, log, true);
}

void gl_delete_shader_emu(system *sys, u32 shader) {
    delete_named<gles_shader_object>(sys, shader, gles_object_type::shader);
}

bool gl_is_shader_emu(system *sys, u32 name) {
    return names_a(sys, name, gles_object_type::shader);
}

// No binary shader format is taken, so the answer is GL_INVALID_ENUM whatever the guest passed.
// The arguments are not even declared here.
void gl_shader_binary_emu(system *sys) {
    with_es2(sys, [&](const es2_call &call, egl_context_es2 &) { call.error(gl_error::invalid_enum); });
}

// In GL this call is only a hint that compiler resources may be let go, so doing nothing is a
// valid answer. Later compiles work as before.
void gl_release_shader_compiler_emu(system *) {}

// Programs

u32 gl_create_program_emu(system *sys) {
    u32 result = 0;
    with_es2(sys, [&](const es2_call &call, egl_context_es2 &c) {
        result = add_object(call, std::make_unique<gles_program_object>(*c.object_namespace));
    });
    return result;
}

// The program is looked up before the shader, so when both names are bad the guest sees the
// program's error. attach and detach report refusal by returning false, and either refusal becomes
// GL_INVALID_OPERATION.
void attach_or_detach(system *sys, u32 program, u32 shader, bool attach) {
    with_es2(sys, [&](const es2_call &call, egl_context_es2 &) {
        auto *p = lookup<gles_program_object>(call, program, gles_object_type::program);
        if (!p) {
            return;
        }
        auto *s = lookup<gles_shader_object>(call, shader, gles_object_type::shader);
        if (!s) {
            return;
        }
        if (!(attach ? p->attach(s) : p->detach(s))) {
            call.error(gl_error::invalid_operation);
        }
    });
}

void gl_attach_shader_emu(system *sys, u32 program, u32 shader) {
    attach_or_detach(sys, program, shader, true);
}

void gl_detach_shader_emu(system *sys, u32 program, u32 shader) {
    attach_or_detach(sys, program, shader, false);
}

void gl_link_program_emu(system *sys, u32 program) {
    with_es2(sys, [&](const es2_call &call, egl_context_es2 &c) {
        auto *p = lookup<gles_program_object>(call, program, gles_object_type::program);
        if (!p) {
            return;
        }
        // Same batching as for shader modules in glCompileShader: 15 or more waiting driver
        // programs are destroyed in one list before the link goes on.
        if (c.programs_to_destroy.size() >= egl_context_es2::destroy_batch) {
            c.destroy_waiting(call.driver, c.programs_to_destroy);
        }
        p->link(call.driver);
        // The vertex layout follows the program's attributes.
        c.attrib_changed = true;
    });
}

// Checks nothing and records nothing. The matching query, GL_VALIDATE_STATUS in glGetProgramiv,
// answers 1 for any program.
void gl_validate_program_emu(system *, u32) {}

void gl_get_program_iv_emu(system *sys, u32 program, u32 pname, view params) {
    with_es2(sys, [&](const es2_call &call, egl_context_es2 &) {
        if (!params) {
            call.error(gl_error::invalid_value);
            return;
        }
        auto *p = lookup<gles_program_object>(call, program, gles_object_type::program);
        if (!p) {
            return;
        }
        s32 value = 0;
        switch (pname) {
        case GL_DELETE_STATUS:
            value = p->delete_pending;
            break;
        case GL_LINK_STATUS:
            value = p->linked;
            break;
        case GL_VALIDATE_STATUS:
            value = 1;
            break;
        case GL_INFO_LOG_LENGTH:
            value = static_cast<s32>(p->info_log.size());
            break;
        case GL_ATTACHED_SHADERS:
            // A program has one place for a vertex shader and one for a fragment shader, so the
            // count runs from 0 to 2.
            value = (p->vertex_shader ? 1 : 0) + (p->fragment_shader ? 1 : 0);
            break;
        case GL_ACTIVE_UNIFORMS:
            // The four queries on active uniforms and attributes read the metadata only for a
            // linked program and report 0 otherwise, without an error.
            value = p->linked ? p->metadata.get_uniform_count() : 0;
            break;
        case GL_ACTIVE_UNIFORM_MAX_LENGTH:
            value = p->linked ? p->metadata.get_uniform_max_name_length() : 0;
            break;
        case GL_ACTIVE_ATTRIBUTES:
            value = p->linked ? p->metadata.get_attribute_count() : 0;
            break;
        case GL_ACTIVE_ATTRIBUTE_MAX_LENGTH:
            value = p->linked ? p->metadata.get_attribute_max_name_length() : 0;
            break;
        default:
            call.error(gl_error::invalid_enum);
            return;
        }
        write_value(params, value);
    });
}

// This does its own slot check instead of using lookup, because a shader's name is accepted as
// well and gives that shader's log. The name is judged before the buffer, the reverse of
// shader_text_out, so a bad name with a null buffer reports the name's error.
void gl_get_program_info_log_emu(system *sys, u32 program, s32 buf_size, view length, view log) {
    with_es2(sys, [&](const es2_call &call, egl_context_es2 &c) {
        std::unique_ptr<gles_driver_object> *slot = c.object_namespace->objects.get(program);
        if (!slot) {
            call.error(gl_error::invalid_value);
            return;
        }
        if (!*slot) {
            return;
        }
        const gles_object_type kind = (*slot)->object_type();
        if (kind != gles_object_type::program && kind != gles_object_type::shader) {
            call.error(gl_error::invalid_operation);
            return;
        }
        if (!log || buf_size < 0) {
            call.error(gl_error::invalid_value);
            return;
        }
        // The two casts follow the kind read above, which was just narrowed to program or shader.
        // A third kind would have to be added to both places.
        const std::string &text = kind == gles_object_type::shader ? static_cast<gles_shader_object *>(slot->get())->info_log
                                                                   : static_cast<gles_program_object *>(slot->get())->info_log;
        write_guest_string(text, buf_size, length, log);
    });
}

void gl_use_program_emu(system *sys, u32 program) {
    with_es2(sys, [&](const es2_call &call, egl_context_es2 &c) {
        // Program 0 means that no program is current. From then on the uniform setters report
        // GL_INVALID_OPERATION until another program is used.
        if (program == 0) {
            c.use_program(nullptr);
            return;
        }
        std::unique_ptr<gles_driver_object> *slot = c.object_namespace->objects.get(program);
        if (!slot) {
            call.error(gl_error::invalid_value);
            return;
        }
        // An empty slot is an error here, whereas lookup passes over one in silence. That is why
        // the entry goes through the slot by hand.
        if (!*slot || (*slot)->object_type() != gles_object_type::program) {
            call.error(gl_error::invalid_operation);
            return;
        }
        c.use_program(static_cast<gles_program_object *>(slot->get()));
        // Guest attribute numbers are routed to host locations per program, so a layout built for
        // the previous program may not fit this one. The flag marks the attributes as changed, as
        // a link does.
        c.attrib_changed = true;
    });
}

void gl_delete_program_emu(system *sys, u32 program) {
    delete_named<gles_program_object>(sys, program, gles_object_type::program);
}

bool gl_is_program_emu(system *sys, u32 name) {
    return names_a(sys, name, gles_object_type::program);
}

void gl_bind_attrib_location_emu(system *sys, u32 program, u32 index, view name) {
    with_es2(sys, [&](const es2_call &call, egl_context_es2 &) {
        auto *p = lookup<gles_program_object>(call, program, gles_object_type::program);
        if (!p) {
            return;
        }
        std::string text;
        // The index must be below the 8 attributes and the name at most 256 characters before its
        // NUL. A null, unreadable or longer name gets the same GL_INVALID_VALUE as a bad index.
        if (index >= egl_context_es2::attribute_count || !name ||
            !read_guest_cstring(call.process, name.guest_address(), 256, text)) {
            call.error(gl_error::invalid_value);
            return;
        }
        p->bind_attribute_to_index(text, static_cast<int>(index));
    });
}

void gl_get_attached_shaders_emu(system *sys, u32 program, s32 max_count, view count, view shaders) {
    with_es2(sys, [&](const es2_call &call, egl_context_es2 &) {
        if (max_count < 0 || !shaders) {
            call.error(gl_error::invalid_value);
            return;
        }
        // With no room for names the count is set to 0 and the call ends before the program's name
        // is looked at, so an unknown program gives no error in this case.
        if (max_count == 0) {
            if (count) {
                write_value(count, s32{0});
            }
            return;
        }
        auto *p = lookup<gles_program_object>(call, program, gles_object_type::program);
        if (!p) {
            return;
        }
        std::vector<u32> names;
        // The order is fixed, vertex shader first. A shader is listed only if it has a driver
        // handle, and the list stops at max_count: with both present and a max_count of 1 the
        // guest gets the vertex shader's name and a count of 1.
        for (gles_shader_object *s : {p->vertex_shader, p->fragment_shader}) {
            if (s && s->driver_handle() != 0 && names.size() < static_cast<std::size_t>(max_count)) {
                names.push_back(s->object_name());
            }
        }
        if (!shaders.write_bytes(0, names.data(), names.size() * 4)) {
            call.error(gl_error::invalid_value);
            return;
        }
        if (count) {
            write_value(count, static_cast<s32>(names.size()));
        }
    });
}

// A uniform's location, also for an element of an array ("name[2]"); the
// host lays the elements of an array at consecutive locations.
s32 uniform_location_of(const drivers::shader_program_metadata &metadata, const std::string &name) {
    // The full name is tried as it stands first, so a name the metadata knows directly, brackets
    // included, needs no parsing. Only a miss that ends in ']' goes on to the array handling
    // below.
    const s32 direct = metadata.get_uniform_binding(name.c_str());
    if (direct >= 0 || name.empty() || name.back() != ']') {
        return direct;
    }
    const std::size_t open = name.rfind('[');
    if (open == std::string::npos || open == 0) {
        return -1;
    }
    // For "lights[2]" the bracket is at 6 and the size is 9, so one character, "2", is cut out.
    // "lights[]" gives an empty string and is refused below. The length cannot go negative,
    // because the closing bracket comes after the opening one.
    const std::string digits = name.substr(open + 1, name.size() - open - 2);
    // Six digits at most keep the later std::stoi within int, as 999999 fits, so it cannot throw.
    // The digit test also keeps out signs and spaces, which stoi would accept.
    if (digits.empty() || digits.size() > 6 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return -1;
    }
    const std::string base = name.substr(0, open);
    int location = -1;
    drivers::shader_var_type type = drivers::shader_var_type::none;
    int array_size = 0;
    if (!metadata.get_uniform_info(base.c_str(), location, type, array_size) || location < 0) {
        return -1;
    }
    const int element = std::stoi(digits);
    // The index is checked against the array's size, so an element past the end does not yield the
    // location of the next uniform. If "lights" has 4 elements from location 5, "lights[2]" gives
    // 7 and "lights[4]" gives -1.
    return element < array_size ? location + element : -1;
}

// Shared body of glGetAttribLocation and glGetUniformLocation. -1 is the answer for each failure,
// and a name that cannot be read is the one failure that records no error here. The program has to
// be linked, since the locations come from its metadata.
s32 get_variable_location_gles2(system *sys, u32 program, view name, bool attribute) {
    s32 result = -1;
    with_es2(sys, [&](const es2_call &call, egl_context_es2 &) {
        std::string text;
        if (!name || !read_guest_cstring(call.process, name.guest_address(), 1024, text)) {
            return;
        }
        if (program == 0) {
            call.error(gl_error::invalid_value);
            return;
        }
        auto *p = lookup<gles_program_object>(call, program, gles_object_type::program);
        if (!p) {
            return;
        }
        if (!p->linked) {
            call.error(gl_error::invalid_operation);
            return;
        }
        if (!attribute) {
            result = uniform_location_of(p->metadata, text);
            return;
        }
        const int host = p->metadata.get_attribute_binding(text.c_str());
        // The metadata knows the host's location, but the guest must get the number it uses with
        // glVertexAttribPointer. The program's routing turns the one into the other, and the
        // host's number is returned where no route exists. A negative location means not found and
        // passes through unrouted.
        result = host < 0 ? host : p->get_routed_attribute_num(host, true).value_or(host);
    });
    return result;
}

s32 gl_get_attrib_location_emu(system *sys, u32 program, view name) {
    return get_variable_location_gles2(sys, program, name, true);
}

s32 gl_get_uniform_location_emu(system *sys, u32 program, view name) {
    return get_variable_location_gles2(sys, program, name, false);
}

// Turns the driver's variable type into the GL enum reported by glGetActiveAttrib and
// glGetActiveUniform. The default covers the plain integer and also any type without a case of its
// own, so a newly added driver type would be reported as GL_INT until it gets one.
u32 gl_type_of(drivers::shader_var_type type) {
    switch (type) {
    case drivers::shader_var_type::real:
        return GL_FLOAT;
    case drivers::shader_var_type::boolean:
        return GL_BOOL;
    case drivers::shader_var_type::real_vec2:
        return GL_FLOAT_VEC2;
    case drivers::shader_var_type::real_vec3:
        return GL_FLOAT_VEC3;
    case drivers::shader_var_type::real_vec4:
        return GL_FLOAT_VEC4;
    case drivers::shader_var_type::integer_vec2:
        return GL_INT_VEC2;
    case drivers::shader_var_type::integer_vec3:
        return GL_INT_VEC3;
    case drivers::shader_var_type::integer_vec4:
        return GL_INT_VEC4;
    case drivers::shader_var_type::boolean_vec2:
        return GL_BOOL_VEC2;
    case drivers::shader_var_type::boolean_vec3:
        return GL_BOOL_VEC3;
    case drivers::shader_var_type::boolean_vec4:
        return GL_BOOL_VEC4;
    case drivers::shader_var_type::sampler2d:
        return GL_SAMPLER_2D;
    case drivers::shader_var_type::sampler_cube:
        return GL_SAMPLER_CUBE;
    case drivers::shader_var_type::mat2:
        return GL_FLOAT_MAT2;
    case drivers::shader_var_type::mat3:
        return GL_FLOAT_MAT3;
    case drivers::shader_var_type::mat4:
        return GL_FLOAT_MAT4;
    default:
        return GL_INT;
    }
}

// Shared body of glGetActiveAttrib and glGetActiveUniform; only the metadata call and the array
// suffix differ between them. The output pointers are optional one by one, and nothing is written
// until the index was found.
void get_active_thing_info_gles(system *sys, u32 program, u32 index, s32 buf_size, view length, view size, view type,
                                view name, bool uniform) {
    with_es2(sys, [&](const es2_call &call, egl_context_es2 &) {
        if (buf_size < 0 || program == 0) {
            call.error(gl_error::invalid_value);
            return;
        }
        auto *p = lookup<gles_program_object>(call, program, gles_object_type::program);
        if (!p) {
            return;
        }
        if (!p->linked) {
            call.error(gl_error::invalid_value);
            return;
        }
        std::string text;
        int location = -1;
        drivers::shader_var_type var = drivers::shader_var_type::none;
        int array_size = 0;
        // The metadata takes a signed index. A guest index such as 0xFFFFFFFF is mapped to -1
        // openly, and the test after the lookup refuses a negative index whatever the lookup
        // answered.
        const int i = index > 0x7FFFFFFF ? -1 : static_cast<int>(index);
        const bool found = uniform ? p->metadata.get_uniform_info(i, text, location, var, array_size)
                                   : p->metadata.get_attribute_info(i, text, location, var, array_size);
        if (i < 0 || !found) {
            call.error(gl_error::invalid_value);
            return;
        }
        if (type) {
            write_value(type, gl_type_of(var));
        }
        if (size) {
            write_value(size, static_cast<s32>(array_size));
        }
        // Arrays are named by their first element, as OpenGL ES has it.
        if (uniform && array_size > 1 && (text.empty() || text.back() != ']')) {
            text += "[0]";
        }
        // With a buffer size of 0, or no name buffer, the type and size were still delivered
        // above, but neither the name nor its length is written.
        if (buf_size != 0 && name) {
            write_guest_string(text, buf_size, length, name);
        }
    });
}

void gl_get_active_attrib_emu(system *sys, u32 program, u32 index, s32 buf_size, view length, view size, view type,
                              view name) {
    get_active_thing_info_gles(sys, program, index, buf_size, length, size, type, name, false);
}

void gl_get_active_uniform_emu(system *sys, u32 program, u32 index, s32 buf_size, view length, view size, view type,
                               view name) {
    get_active_thing_info_gles(sys, program, index, buf_size, length, size, type, name, true);
}

// Uniforms

void set_uniform(system *sys, s32 location, const void *data, std::size_t bytes, s32 count,
                 drivers::shader_var_type type, u32 transpose) {
    // Takes values that are already in host memory, from the entries that pass uniforms as plain
    // arguments. set_uniform_v does the same for values behind a guest pointer, and both end in
    // the current program's set_uniform_data, which returns a GL error code or 0.
    with_es2(sys, [&](const es2_call &call, egl_context_es2 &c) {
        if (!c.current_program) {
            call.error(gl_error::invalid_operation);
            return;
        }
        // GL asks for location -1 to be ignored without an error, so a guest may set a uniform
        // that the linker dropped. The test comes after the one for a current program, because a
        // missing program is an error even then.
        if (location == -1) {
            return;
        }
        if (const u32 e = c.current_program->set_uniform_data(location, static_cast<const u8 *>(data), bytes, count,
                                                               type, transpose, call.memory_account())) {
            call.error(e);
        }
    });
}

void set_uniform_v(system *sys, s32 location, s32 count, view values, drivers::shader_var_type type,
                   std::size_t element, u32 transpose) {
    with_es2(sys, [&](const es2_call &call, egl_context_es2 &c) {
        if (!c.current_program) {
            call.error(gl_error::invalid_operation);
            return;
        }
        if (location == -1) {
            return;
        }
        if (!values) {
            call.error(gl_error::invalid_value);
            return;
        }
        if (count < 1) {
            call.error(gl_error::invalid_value);
            return;
        }
        // The product is made in 64 bits: the largest count, 2147483647, times 64 bytes for a 4x4
        // matrix would not fit in 32. It is compared with the limit before the vector grows, so
        // the guest cannot force a large host allocation. 16384 such matrices are exactly 1 MiB
        // and still pass.
        const u64 bytes = u64{element} * static_cast<u64>(count);
        std::vector<u8> data;
        if (bytes > max_uniform_bytes) {
            call.error(gl_error::invalid_value);
            return;
        }
        data.resize(static_cast<std::size_t>(bytes));
        // The values are copied out of guest memory in one go, so the program works on a host copy
        // and an unreadable range fails before any uniform was changed.
        if (!values.read_bytes(0, data.data(), bytes)) {
            call.error(gl_error::invalid_value);
            return;
        }
        if (const u32 e = c.current_program->set_uniform_data(location, data.data(), data.size(), count, type,
                                                               transpose, call.memory_account())) {
            call.error(e);
        }
    });
}

using vt = drivers::shader_var_type;

// The scalar forms build a small local array and pass a count of 1, and sizeof gives the byte
// size. The array has to have as many members as the type next to it names.
void gl_uniform_1f_emu(system *sys, s32 l, float a) {
    const float v[] = {a};
    set_uniform(sys, l, v, sizeof(v), 1, vt::real, 0);
}
void gl_uniform_2f_emu(system *sys, s32 l, float a, float b) {
    const float v[] = {a, b};
    set_uniform(sys, l, v, sizeof(v), 1, vt::real_vec2, 0);
}
void gl_uniform_3f_emu(system *sys, s32 l, float a, float b, float c) {
    const float v[] = {a, b, c};
    set_uniform(sys, l, v, sizeof(v), 1, vt::real_vec3, 0);
}
void gl_uniform_4f_emu(system *sys, s32 l, float a, float b, float c, float d) {
    const float v[] = {a, b, c, d};
    set_uniform(sys, l, v, sizeof(v), 1, vt::real_vec4, 0);
}
void gl_uniform_1i_emu(system *sys, s32 l, s32 a) {
    const s32 v[] = {a};
    set_uniform(sys, l, v, sizeof(v), 1, vt::integer, 0);
}
void gl_uniform_2i_emu(system *sys, s32 l, s32 a, s32 b) {
    const s32 v[] = {a, b};
    set_uniform(sys, l, v, sizeof(v), 1, vt::integer_vec2, 0);
}
void gl_uniform_3i_emu(system *sys, s32 l, s32 a, s32 b, s32 c) {
    const s32 v[] = {a, b, c};
    set_uniform(sys, l, v, sizeof(v), 1, vt::integer_vec3, 0);
}
void gl_uniform_4i_emu(system *sys, s32 l, s32 a, s32 b, s32 c, s32 d) {
    const s32 v[] = {a, b, c, d};
    set_uniform(sys, l, v, sizeof(v), 1, vt::integer_vec4, 0);
}
// The vector forms pass the byte size of one element, which has to match the type beside it. Two
// elements of glUniform3fv make 2 * 12 = 24 bytes to read from the guest.
void gl_uniform_1fv_emu(system *sys, s32 l, s32 n, view v) {
    set_uniform_v(sys, l, n, v, vt::real, 4, 0);
}
void gl_uniform_2fv_emu(system *sys, s32 l, s32 n, view v) {
    set_uniform_v(sys, l, n, v, vt::real_vec2, 8, 0);
}
void gl_uniform_3fv_emu(system *sys, s32 l, s32 n, view v) {
    set_uniform_v(sys, l, n, v, vt::real_vec3, 12, 0);
}
void gl_uniform_4fv_emu(system *sys, s32 l, s32 n, view v) {
    set_uniform_v(sys, l, n, v, vt::real_vec4, 16, 0);
}
void gl_uniform_1iv_emu(system *sys, s32 l, s32 n, view v) {
    set_uniform_v(sys, l, n, v, vt::integer, 4, 0);
}
void gl_uniform_2iv_emu(system *sys, s32 l, s32 n, view v) {
    set_uniform_v(sys, l, n, v, vt::integer_vec2, 8, 0);
}
void gl_uniform_3iv_emu(system *sys, s32 l, s32 n, view v) {
    set_uniform_v(sys, l, n, v, vt::integer_vec3, 12, 0);
}
void gl_uniform_4iv_emu(system *sys, s32 l, s32 n, view v) {
    set_uniform_v(sys, l, n, v, vt::integer_vec4, 16, 0);
}
// A matrix element is its full square of floats: 2 * 2 * 4 = 16 bytes, 36 for 3x3 and 64 for 4x4.
// The transpose flag is not judged here but handed on to set_uniform_data as 0 or 1.
void gl_uniform_matrix_2fv_emu(system *sys, s32 l, s32 n, bool t, view v) {
    set_uniform_v(sys, l, n, v, vt::mat2, 16, t ? 1 : 0);
}
void gl_uniform_matrix_3fv_emu(system *sys, s32 l, s32 n, bool t, view v) {
    set_uniform_v(sys, l, n, v, vt::mat3, 36, t ? 1 : 0);
}
void gl_uniform_matrix_4fv_emu(system *sys, s32 l, s32 n, bool t, view v) {
    set_uniform_v(sys, l, n, v, vt::mat4, 64, t ? 1 : 0);
}

// Vertex attributes

void set_attrib_array(system *sys, s32 index, bool on) {
    with_es2(sys, [&](const es2_call &call, egl_context_es2 &c) {
        // The index arrives signed, so negative values are refused before the cast. The bound also
        // keeps the shift below within the mask, where index 3 is bit 0x8.
        if (index < 0 || static_cast<u32>(index) >= egl_context_es2::attribute_count) {
            call.error(gl_error::invalid_value);
            return;
        }
        const u32 bit = 1u << index;
        const bool was = (c.attrib_enabled_mask & bit) != 0;
        c.attrib_enabled_mask = on ? (c.attrib_enabled_mask | bit) : (c.attrib_enabled_mask & ~bit);
        // The attributes are marked as changed only if the bit really flipped. Guests often enable
        // the same array before each draw, and that does not cost a new layout.
        if (was != on) {
            c.attrib_changed = true;
        }
    });
}

void gl_enable_vertex_attrib_array_emu(system *sys, s32 index) {
    set_attrib_array(sys, index, true);
}

void gl_disable_vertex_attrib_array_emu(system *sys, s32 index) {
    set_attrib_array(sys, index, false);
}

// Stores the constant value an attribute has when no array feeds it. Only the first n floats are
// replaced and n is kept beside them, so readers must go by current_value_size: the floats beyond
// it may be left from an earlier, longer value.
void set_attrib_value(system *sys, u32 index, const float *values, u32 n) {
    with_es2(sys, [&](const es2_call &call, egl_context_es2 &c) {
        if (index >= egl_context_es2::attribute_count) {
            call.error(gl_error::invalid_value);
            return;
        }
        gles2_vertex_attrib &a = c.vertex_attribs[index];
        std::copy(values, values + n, a.current_value);
        a.current_value_size = n;
        c.attrib_changed = true;
    });
}

void set_attrib_value_v(system *sys, u32 index, view values, u32 n) {
    float v[4] = {};
    if (!values || !values.read_bytes(0, v, n * 4)) {
        // This error needs a context of its own, because the guest read happens outside with_es2.
        // On success the range check of the index is left to set_attrib_value.
        with_es2(sys, [&](const es2_call &call, egl_context_es2 &) { call.error(gl_error::invalid_value); });
        return;
    }
    set_attrib_value(sys, index, v, n);
}

void gl_vertex_attrib_1f_emu(system *sys, u32 i, float x) {
    const float v[] = {x};
    set_attrib_value(sys, i, v, 1);
}
void gl_vertex_attrib_2f_emu(system *sys, u32 i, float x, float y) {
    const float v[] = {x, y};
    set_attrib_value(sys, i, v, 2);
}
void gl_vertex_attrib_3f_emu(system *sys, u32 i, float x, float y, float z) {
    const float v[] = {x, y, z};
    set_attrib_value(sys, i, v, 3);
}
void gl_vertex_attrib_4f_emu(system *sys, u32 i, float x, float y, float z, float w) {
    const float v[] = {x, y, z, w};
    set_attrib_value(sys, i, v, 4);
}
void gl_vertex_attrib_1fv_emu(system *sys, u32 i, view v) {
    set_attrib_value_v(sys, i, v, 1);
}
void gl_vertex_attrib_2fv_emu(system *sys, u32 i, view v) {
    set_attrib_value_v(sys, i, v, 2);
}
void gl_vertex_attrib_3fv_emu(system *sys, u32 i, view v) {
    set_attrib_value_v(sys, i, v, 3);
}
void gl_vertex_attrib_4fv_emu(system *sys, u32 i, view v) {
    set_attrib_value_v(sys, i, v, 4);
}

void gl_vertex_attrib_pointer_emu(system *sys, u32 index, s32 size, u32 type, bool normalized, s32 stride,
                                  u32 pointer) {
    with_es2(sys, [&](const es2_call &call, egl_context_es2 &c) {
        if (index >= egl_context_es2::attribute_count) {
            call.error(gl_error::invalid_value);
            return;
        }
        if (type != GL_BYTE && type != GL_UNSIGNED_BYTE && type != GL_SHORT && type != GL_UNSIGNED_SHORT &&
            type != GL_FLOAT && type != GL_FIXED) {
            call.error(gl_error::invalid_enum);
            return;
        }
        // Sizes and strides GL refuses would reach the driver's layout.
        if (size < 1 || size > 4 || stride < 0) {
            call.error(gl_error::invalid_value);
            return;
        }
        gles2_vertex_attrib &a = c.vertex_attribs[index];
        // The array buffer bound at this moment is stored with the attribute, as GL has it:
        // binding another buffer later does not move the attribute. With a buffer bound the
        // guest's pointer argument is an offset into it, otherwise it is an address in guest
        // memory.
        assign_vertex_attrib_gles(a, size, type, stride, pointer, c.binded_array_buffer);
        a.normalized = normalized ? 1 : 0;
        c.attrib_changed = true;
    });
}

// Shared body of the float and integer queries. Answers are gathered as floats, one or four of
// them, and converted at the end if integers were asked for. An unknown pname is an error even
// with a null params, while a null params for a known one is passed over in silence.
void get_vertex_attrib(system *sys, u32 index, u32 pname, view params, bool floats) {
    with_es2(sys, [&](const es2_call &call, egl_context_es2 &c) {
        if (index >= egl_context_es2::attribute_count) {
            call.error(gl_error::invalid_value);
            return;
        }
        const gles2_vertex_attrib &a = c.vertex_attribs[index];
        float values[4] = {};
        int n = 1;
        switch (pname) {
        case GL_VERTEX_ATTRIB_ARRAY_ENABLED:
            values[0] = static_cast<float>((c.attrib_enabled_mask >> index) & 1);
            break;
        case GL_VERTEX_ATTRIB_ARRAY_SIZE:
            values[0] = static_cast<float>(a.size);
            break;
        case GL_VERTEX_ATTRIB_ARRAY_STRIDE:
            values[0] = static_cast<float>(a.stride);
            break;
        case GL_VERTEX_ATTRIB_ARRAY_TYPE:
            values[0] = static_cast<float>(a.data_type);
            break;
        case GL_VERTEX_ATTRIB_ARRAY_NORMALIZED:
            values[0] = a.normalized;
            break;
        case GL_VERTEX_ATTRIB_ARRAY_BUFFER_BINDING:
            values[0] = static_cast<float>(a.buffer_obj);
            break;
        case GL_CURRENT_VERTEX_ATTRIB:
            n = 4;
            // Components the guest did not set read as GL's defaults, 0 for the first three and 1
            // for the last. After glVertexAttrib2f with 0.5 and 0.25 the answer is 0.5, 0.25, 0,
            // 1, and an attribute that was never set reads 0, 0, 0, 1.
            for (u32 k = 0; k < 3; ++k) {
                values[k] = a.current_value_size > k ? a.current_value[k] : 0.0f;
            }
            values[3] = a.current_value_size >= 4 ? a.current_value[3] : 1.0f;
            break;
        default:
            call.error(gl_error::invalid_enum);
            return;
        }
        if (!params) {
            return;
        }
        if (floats) {
            params.write_bytes(0, values, static_cast<u64>(n) * 4);
            return;
        }
        s32 ints[4];
        for (int k = 0; k < n; ++k) {
            // Current values are rounded to the nearest integer, halves away from zero, so 0.5
            // reads as 1. The other answers are whole numbers already and only change type.
            ints[k] = pname == GL_CURRENT_VERTEX_ATTRIB ? static_cast<s32>(std::lround(values[k]))
                                                        : static_cast<s32>(values[k]);
        }
        // A float holds whole numbers exactly only up to 2^24, so a buffer name of 16777217 would
        // come back as 16777216. These two answers are therefore taken again from the integer
        // fields for the integer query.
        if (pname == GL_VERTEX_ATTRIB_ARRAY_TYPE || pname == GL_VERTEX_ATTRIB_ARRAY_BUFFER_BINDING) {
            ints[0] = static_cast<s32>(pname == GL_VERTEX_ATTRIB_ARRAY_TYPE ? a.data_type : a.buffer_obj);
        }
        params.write_bytes(0, ints, static_cast<u64>(n) * 4);
    });
}

void gl_get_vertex_attrib_fv_emu(system *sys, u32 index, u32 pname, view params) {
    get_vertex_attrib(sys, index, pname, params, true);
}

void gl_get_vertex_attrib_iv_emu(system *sys, u32 index, u32 pname, view params) {
    get_vertex_attrib(sys, index, pname, params, false);
}

void gl_get_vertex_attrib_pointerv_emu(system *sys, u32 index, u32 pname, view pointer) {
    with_es2(sys, [&](const es2_call &call, egl_context_es2 &c) {
        if (index >= egl_context_es2::attribute_count) {
            call.error(gl_error::invalid_value);
            return;
        }
        if (pname != GL_VERTEX_ATTRIB_ARRAY_POINTER) {
            call.error(gl_error::invalid_enum);
            return;
        }
        if (pointer) {
            write_value(pointer, c.vertex_attribs[index].offset);
        }
    });
}

// Renderbuffers and framebuffers

template <typename T>
void gen_objects(system *sys, s32 n, view names) {
    // Works all or nothing: the guest array, the room in the group and the memory for the entries
    // are settled for all n names first, and only then are objects made. The object exists from
    // this call on, not from the first bind, so its name can be looked up at once.
    with_es2(sys, [&](const es2_call &call, egl_context_es2 &c) {
        if (n < 0 || !names) {
            call.error(gl_error::invalid_value);
            return;
        }
        if (n == 0) {
            return;
        }
        // The whole array must be writable before a name is made.
        if (!hle::guest_view<u32>(names.process(), names.guest_address())
                 .mapped(static_cast<u64>(n), hle::guest_access::write)) {
            call.error(gl_error::invalid_value);
            return;
        }
        // No more names than the share group may hold: nothing is made then.
        gles_object_namespace &ns = *c.object_namespace;
        if (!ns.room_for_objects(static_cast<u64>(n))) {
            call.error(gl_error::out_of_memory);
            return;
        }
        std::vector<common::host_memory_charge> entries =
            take_object_entries(call.memory_account(), static_cast<u64>(n));
        // A list of another size than n means that the account did not grant all the entries. The
        // check also lets the loop below index entries by the same i as made.
        if (entries.size() != static_cast<std::size_t>(n)) {
            call.error(gl_error::out_of_memory);
            return;
        }
        std::vector<u32> made(static_cast<std::size_t>(n));
        for (std::size_t i = 0; i < made.size(); ++i) {
            made[i] = ns.add_object(std::make_unique<T>(ns), std::move(entries[i]));
        }
        names.write_bytes(0, made.data(), made.size() * 4);
    });
}

// Names whose slot holds that kind go; the others are skipped. The names
// removed, for the caller's bindings.
std::vector<u32> delete_objects(system *sys, s32 n, view names, gles_object_type kind) {
    std::vector<u32> removed;
    // Any GLES context may delete, as only the share group's table is touched. The names are
    // copied to the host before the first removal, so an unreadable list deletes nothing.
    with_any_gles_context(sys, [&](const auto &call, egl_context_es_shared &c) {
        if (n < 0 || !names) {
            call.error(gl_error::invalid_value);
            return;
        }
        if (!hle::guest_view<u32>(names.process(), names.guest_address()).mapped(static_cast<u64>(n))) {
            call.error(gl_error::invalid_value);
            return;
        }
        std::vector<u32> list(static_cast<std::size_t>(n));
        if (!names.read_bytes(0, list.data(), list.size() * 4)) {
            call.error(gl_error::invalid_value);
            return;
        }
        for (const u32 name : list) {
            // The kind is checked per name, so glDeleteRenderbuffers given a texture's name leaves
            // that texture alone. The returned list still carries each name that was read, also
            // the skipped ones, so a caller must not take it as proof that an object went.
            if (kind_in_slot(*c.object_namespace, name, kind)) {
                c.object_namespace->objects.remove(name);
            }
            removed.push_back(name);
        }
    });
    return removed;
}

void gl_gen_renderbuffers_emu(system *sys, s32 n, view names) {
    gen_objects<gles_renderbuffer_object>(sys, n, names);
}

void gl_gen_framebuffers_emu(system *sys, s32 n, view names) {
    gen_objects<gles_framebuffer_object>(sys, n, names);
}

void gl_delete_renderbuffers_emu(system *sys, s32 n, view names) {
    delete_objects(sys, n, names, gles_object_type::renderbuffer);
}

void gl_delete_framebuffers_emu(system *sys, s32 n, view names) {
    const std::vector<u32> removed = delete_objects(sys, n, names, gles_object_type::framebuffer);
    with_es2(sys, [&](const es2_call &call, egl_context_es2 &c) {
        // Every context of the group drawing into a deleted framebuffer
        // falls back to its window, as the deleting one does.
        call.controller->for_each_context([&](egl_context &other) {
            // Contexts of other versions are left before the cast, which would be wrong for them,
            // and contexts of another share group because the same number means a different object
            // there.
            if (other.context_type() != egl_context_type::es2) {
                return;
            }
            auto &es2 = static_cast<egl_context_es2 &>(other);
            if (es2.object_namespace != c.object_namespace) {
                return;
            }
            for (const u32 name : removed) {
                // Name 0 already stands for the window, so a 0 in the guest's list must not mark
                // the binding as changed. The flag makes the context set up its draw target again.
                if (name != 0 && name == es2.binded_framebuffer) {
                    es2.binded_framebuffer = 0;
                    es2.framebuffer_changed = true;
                }
            }
        });
    });
}

void gl_bind_renderbuffer_emu(system *sys, u32 target, u32 name) {
    with_es2(sys, [&](const es2_call &call, egl_context_es2 &c) {
        if (target != GL_RENDERBUFFER) {
            call.error(gl_error::invalid_enum);
            return;
        }
        // The name is stored without a look at the table. Whoever uses the binding has to check
        // that the slot exists and holds a renderbuffer, as glRenderbufferStorage does.
        c.binded_renderbuffer = name;
    });
}

void gl_bind_framebuffer_emu(system *sys, u32 target, u32 name) {
    with_es2(sys, [&](const es2_call &call, egl_context_es2 &c) {
        if (target != GL_FRAMEBUFFER) {
            call.error(gl_error::invalid_enum);
            return;
        }
        // Binding the framebuffer that is already bound changes nothing, so the draw target is not
        // set up again for it. The name itself is unchecked here, and its users test the slot.
        if (name != c.binded_framebuffer) {
            c.binded_framebuffer = name;
            c.framebuffer_changed = true;
        }
    });
}

bool gl_is_renderbuffer_emu(system *sys, u32 name) {
    return names_a(sys, name, gles_object_type::renderbuffer);
}

bool gl_is_framebuffer_emu(system *sys, u32 name) {
    return names_a(sys, name, gles_object_type::framebuffer);
}

void gl_renderbuffer_storage_emu(system *sys, u32 target, u32 format, s32 width, s32 height) {
    with_es2(sys, [&](const es2_call &call, egl_context_es2 &c) {
        if (target != GL_RENDERBUFFER) {
            call.error(gl_error::invalid_enum);
            return;
        }
        // The bound name may refer to an object that was deleted since, or to none at all. This
        // check is what makes the unchecked get and cast further down valid.
        if (!kind_in_slot(*c.object_namespace, c.binded_renderbuffer, gles_object_type::renderbuffer)) {
            call.error(gl_error::invalid_operation);
            return;
        }
        // A size the host cannot hold is GL's invalid value.
        if (width < 0 || height < 0 || width > 8192 || height > 8192) {
            call.error(gl_error::invalid_value);
            return;
        }
        auto *rb = static_cast<gles_renderbuffer_object *>(c.object_namespace->objects.get(c.binded_renderbuffer)->get());
        // GL_DEPTH_COMPONENT names no size, so it is replaced by the 16-bit depth format, the
        // depth format OpenGL ES 2.0 itself defines for renderbuffers. Other formats go on as they
        // came, and make_storage answers with a GL error code or 0.
        if (const u32 e = rb->make_storage(call.driver, vec2(width, height),
                                           format == GL_DEPTH_COMPONENT ? GL_DEPTH_COMPONENT16 : format,
                                           call.memory_account())) {
            call.error(e);
        }
    });
}

// Shared body of glFramebufferTexture2D and glFramebufferRenderbuffer; kind says which of the two
// is calling and so which object targets are allowed. The bound framebuffer is checked before the
// target, so with both wrong the guest sees GL_INVALID_OPERATION.
void submit_framebuffer_attachment_gles(system *sys, u32 attachment, u32 object_target, u32 name, u32 kind) {
    with_es2(sys, [&](const es2_call &call, egl_context_es2 &c) {
        gles_object_namespace &ns = *c.object_namespace;
        std::unique_ptr<gles_driver_object> *fb_slot = ns.objects.get(c.binded_framebuffer);
        if (!fb_slot || (*fb_slot && (*fb_slot)->object_type() != gles_object_type::framebuffer)) {
            call.error(gl_error::invalid_operation);
            return;
        }
        if (!*fb_slot) {
            return;
        }
        s32 level = 0;
        if (kind == GL_TEXTURE_2D) {
            // The six cube face targets are consecutive enums, so the difference is the face
            // number: positive X gives 0 and negative Z gives 5. A plain 2D texture and a
            // renderbuffer keep 0.
            if (object_target >= GL_TEXTURE_CUBE_MAP_POSITIVE_X && object_target <= GL_TEXTURE_CUBE_MAP_NEGATIVE_Z) {
                level = static_cast<s32>(object_target - GL_TEXTURE_CUBE_MAP_POSITIVE_X);
            } else if (object_target != GL_TEXTURE_2D) {
                call.error(gl_error::invalid_enum);
                return;
            }
        } else if (object_target != GL_RENDERBUFFER) {
            call.error(gl_error::invalid_enum);
            return;
        }
        gles_driver_object *object = nullptr;
        // Name 0 leaves object null, which is GL's way to detach. A slot that holds no object ends
        // up null as well, and only a name without a slot is an error. The object's kind is not
        // compared here; set_attachment has the last word through its error code.
        if (name != 0) {
            std::unique_ptr<gles_driver_object> *slot = ns.objects.get(name);
            if (!slot) {
                call.error(gl_error::invalid_operation);
                return;
            }
            object = slot->get();
        }
        auto *fb = static_cast<gles_framebuffer_object *>(fb_slot->get());
        if (const u32 e = fb->set_attachment(object, attachment, level)) {
            call.error(e);
        }
    });
}

void gl_framebuffer_texture2d_emu(system *sys, u32, u32 attachment, u32 texture_target, u32 texture) {
    submit_framebuffer_attachment_gles(sys, attachment, texture_target, texture, GL_TEXTURE_2D);
}

void gl_framebuffer_renderbuffer_emu(system *sys, u32, u32 attachment, u32 renderbuffer_target, u32 renderbuffer) {
    submit_framebuffer_attachment_gles(sys, attachment, renderbuffer_target, renderbuffer, GL_RENDERBUFFER);
}

u32 gl_check_framebuffer_status_emu(system *sys, u32 target) {
    u32 result = GL_INVALID_OPERATION;
    with_es2(sys, [&](const es2_call &call, egl_context_es2 &c) {
        if (target != GL_FRAMEBUFFER) {
            result = GL_INVALID_ENUM;
            return;
        }
        // Name 0 is the window's own framebuffer, which has no attachments to judge and counts as
        // complete.
        if (c.binded_framebuffer == 0) {
            result = GL_FRAMEBUFFER_COMPLETE;
            return;
        }
        std::unique_ptr<gles_driver_object> *slot = c.object_namespace->objects.get(c.binded_framebuffer);
        if (!slot || (*slot && (*slot)->object_type() != gles_object_type::framebuffer)) {
            call.error(gl_error::invalid_operation);
            return;
        }
        if (!*slot) {
            return;
        }
        result = static_cast<gles_framebuffer_object *>(slot->get())->completed();
    });
    return result;
}

// Maps the guest's format and type separately to the driver's values and gives the bytes per
// pixel. The packed 16-bit types take 2 bytes whatever the format, and unsigned bytes take 3 for
// GL_RGB and 4 for GL_RGBA. On false the outputs may be partly set and must not be used.
bool read_format_of(u32 format, u32 type, drivers::texture_format &f, drivers::texture_data_type &t, u32 &bpp) {
    switch (format) {
    case GL_RGB:
        f = drivers::texture_format::rgb;
        break;
    case GL_RGBA:
        f = drivers::texture_format::rgba;
        break;
    default:
        return false;
    }
    switch (type) {
    case GL_UNSIGNED_BYTE:
        t = drivers::texture_data_type::ubyte;
        bpp = format == GL_RGB ? 3 : 4;
        break;
    case GL_UNSIGNED_SHORT_4_4_4_4:
        t = static_cast<drivers::texture_data_type>(3);
        bpp = 2;
        break;
    case GL_UNSIGNED_SHORT_5_6_5:
        t = static_cast<drivers::texture_data_type>(4);
        bpp = 2;
        break;
    case GL_UNSIGNED_SHORT_5_5_5_1:
        t = static_cast<drivers::texture_data_type>(5);
        bpp = 2;
        break;
    default:
        return false;
    }
    return true;
}

// Byte rows as GL packs them: each row padded to the pack alignment.
u64 packed_row_bytes(u64 width, u32 bpp, u32 alignment) {
    const u64 row = width * bpp;
    // An alignment of 0 is taken as 1, since it is a divisor below. Five GL_RGB pixels are 15
    // bytes, which an alignment of 4 rounds up to (15 + 3) / 4 * 4 = 16.
    const u64 a = alignment == 0 ? 1 : alignment;
    return (row + a - 1) / a * a;
}

// Nearest-sample resample of a scaled read back to the guest's size.
std::vector<u8> resample(const std::vector<u8> &src, u64 sw, u64 sh, u64 dw, u64 dh, u32 bpp, u64 src_row,
                         u64 dst_row) {
    std::vector<u8> out(static_cast<std::size_t>(dst_row * dh), 0);
    for (u64 y = 0; y < dh; ++y) {
        // Each target row takes the source row at the same relative height, rounded down. Going
        // from 4 rows to 2 picks rows 0 and 2, and from 1 row to 3 picks row 0 three times. The
        // min keeps the index on the last row at most. Columns work alike, and whole pixels of bpp
        // bytes are copied.
        const u64 sy = std::min(sh - 1, (y * sh) / dh);
        for (u64 x = 0; x < dw; ++x) {
            const u64 sx = std::min(sw - 1, (x * sw) / dw);
            std::memcpy(&out[y * dst_row + x * bpp], &src[sy * src_row + sx * bpp], bpp);
        }
    }
    return out;
}

// Reads from the bound framebuffer, or from the read surface when none is bound, in steps that
// depend on each other: find the target and its size, check the guest's buffer, clip, scale to
// host pixels, flush, read, shrink back, and write row by row. Errors found before the final loop
// leave the guest's pixels untouched.
void gl_read_pixels_emu(system *sys, s32 x, s32 y, s32 width, s32 height, u32 format, u32 type, view pixels) {
    with_es2(sys, [&](const es2_call &call, egl_context_es2 &c) {
        if (width < 0 || height < 0) {
            call.error(gl_error::invalid_value);
            return;
        }
        gles_framebuffer_object *fb = nullptr;
        vec2 target_size(0, 0);
        if (c.binded_framebuffer != 0) {
            std::unique_ptr<gles_driver_object> *slot = c.object_namespace->objects.get(c.binded_framebuffer);
            if (!slot || (*slot && (*slot)->object_type() != gles_object_type::framebuffer)) {
                call.error(gl_error::invalid_operation);
                return;
            }
            if (!*slot) {
                return;
            }
            // Attachments changed since the last draw (or a restore) are
            // sent first, so the read sees what the guest attached.
            if (!c.try_configure_framebuffer(call.driver, *call.controller) || (*slot)->driver_handle() == 0) {
                return;
            }
            fb = static_cast<gles_framebuffer_object *>(slot->get());
            if (const u32 e = fb->format_compatible_for_read(format, type)) {
                // GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT is a status and not a code glGetError may
                // return, so it is replaced by GL_INVALID_FRAMEBUFFER_OPERATION. Other codes are
                // passed on as they are.
                call.error(e == GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT ? gl_error::invalid_framebuffer_operation : e);
                return;
            }
            if (!fb->color_attachment) {
                return;
            }
            // A colour attachment is either a renderbuffer or a texture, and the two keep their
            // size in different fields. The kind decides the cast here and again where the scale
            // is taken.
            const auto *rb = fb->color_attachment->object_type() == gles_object_type::renderbuffer
                                 ? static_cast<const gles_renderbuffer_object *>(fb->color_attachment)
                                 : nullptr;
            target_size = rb ? rb->storage_size : static_cast<const gles_driver_texture *>(fb->color_attachment)->size;
        } else {
            static constexpr u32 formats[] = {GL_RGB,
                                              GL_RGBA,
                                              GL_RGBA4,
                                              GL_RGB5_A1,
                                              GL_DEPTH_COMPONENT16,
                                              GL_DEPTH24_STENCIL8_OES,
                                              GL_STENCIL_INDEX8,
                                              GL_RGB565};
            // The list separates two errors. A format outside it gives GL_INVALID_ENUM, while one
            // inside it that the window cannot deliver, such as GL_RGB, falls to
            // GL_INVALID_OPERATION below. Only GL_RGBA with unsigned bytes goes on, so a window
            // read has 4 bytes per pixel.
            if (std::find(std::begin(formats), std::end(formats), format) == std::end(formats)) {
                call.error(gl_error::invalid_enum);
                return;
            }
            if (type != GL_UNSIGNED_BYTE && type != GL_UNSIGNED_SHORT_4_4_4_4 && type != GL_UNSIGNED_SHORT_5_5_5_1 &&
                type != GL_UNSIGNED_SHORT_5_6_5) {
                call.error(gl_error::invalid_enum);
                return;
            }
            if (format != GL_RGBA || type != GL_UNSIGNED_BYTE) {
                call.error(gl_error::invalid_operation);
                return;
            }
            if (!c.read_surface) {
                return;
            }
            target_size = c.read_surface->size;
        }
        drivers::texture_format f;
        drivers::texture_data_type t;
        u32 bpp = 4;
        if (!read_format_of(format, type, f, t, bpp)) {
            call.error(gl_error::invalid_enum);
            return;
        }
        // The rectangle clipped to the target, written at its place in the
        // guest's rows.
        const s64 x0 = std::max<s64>(x, 0);
        const s64 y0 = std::max<s64>(y, 0);
        // The sums are made in 64 bits, because x + width can pass the 32-bit range. Reading 4
        // pixels from x = -2 gives x0 = 0 and x1 = 2: two pixels are read, and the first two of
        // the guest's row are left as they were.
        const s64 x1 = std::min<s64>(s64{x} + width, target_size.x);
        const s64 y1 = std::min<s64>(s64{y} + height, target_size.y);
        const u64 row = packed_row_bytes(static_cast<u64>(width), bpp, c.pack_alignment);
        // The last row needs no padding. Three GL_RGB pixels by 2 rows at alignment 4 take 12 + 9
        // = 21 bytes, not 24, so a guest buffer that ends right after the last pixel is accepted.
        // A width or height of 0 gives 0 and ends the call without an error, even with a null
        // pointer.
        const u64 total = height == 0 ? 0 : row * static_cast<u64>(height - 1) + u64{static_cast<u64>(width)} * bpp;
        if (total == 0) {
            return;
        }
        // The buffer is checked for the whole requested rectangle, before clipping. A rectangle
        // that lies fully outside the target therefore still needs a valid buffer, although
        // nothing is written to it.
        if (!pixels || !pixels.mapped(total, hle::guest_access::write)) {
            call.error(gl_error::invalid_value);
            return;
        }
        if (x1 <= x0 || y1 <= y0) {
            return;
        }
        const u64 cw = static_cast<u64>(x1 - x0);
        const u64 ch = static_cast<u64>(y1 - y0);
        // The scale the read target was made at.
        float scale = c.read_surface && c.read_surface->current_scale > 0.0f ? c.read_surface->current_scale : 1.0f;
        // An application framebuffer has its own scale, kept by its colour attachment, and that
        // replaces the surface's. A scale of 0 or less counts as 1, so the sizes below stay
        // meaningful.
        if (fb) {
            const gles_driver_object *colour = fb->color_attachment;
            scale = colour->object_type() == gles_object_type::renderbuffer
                        ? static_cast<const gles_renderbuffer_object *>(colour)->upscale_factor
                        : static_cast<const gles_driver_texture *>(colour)->upscale_factor;
            if (scale <= 0.0f) {
                scale = 1.0f;
            }
        }
        // The clipped rectangle in the host's pixels, rounded down. At a scale of 2, x0 = 10 and a
        // width of 100 become 20 and 200. The size is at least 1, as a small scale could otherwise
        // round it to 0 and leave resample without a source pixel.
        const u64 sx = static_cast<u64>(static_cast<float>(x0) * scale);
        const u64 sy = static_cast<u64>(static_cast<float>(y0) * scale);
        const u64 sw = std::max<u64>(1, static_cast<u64>(static_cast<float>(cw) * scale));
        const u64 sh = std::max<u64>(1, static_cast<u64>(static_cast<float>(ch) * scale));
        // Host rows are tightly packed at 4 bytes for the 32-bit reads.
        c.flush_to_driver(*call.controller, call.driver, false);
        std::vector<u8> host;
        u64 host_row = 0;
        if (fb) {
            host_row = packed_row_bytes(sw, bpp, 4);
            host.resize(static_cast<std::size_t>(host_row * sh));
            // The two read calls report failure in opposite ways: read_framebuffer returns
            // non-zero, read_bitmap returns false. Either failure becomes GL_INVALID_OPERATION,
            // with nothing written to the guest.
            if (drivers::read_framebuffer(call.driver, fb->driver_handle(), vec2(static_cast<int>(sx), static_cast<int>(sy)),
                                          vec2(static_cast<int>(sw), static_cast<int>(sh)), f, t, host.data()) != 0) {
                call.error(gl_error::invalid_operation);
                return;
            }
        } else {
            host_row = sw * 4;
            host.resize(static_cast<std::size_t>(host_row * sh));
            if (!drivers::read_bitmap(call.driver, c.read_surface->driver_bitmap,
                                      vec2(static_cast<int>(sx), static_cast<int>(sy)),
                                      vec2(static_cast<int>(sw), static_cast<int>(sh)), 32, host.data())) {
                call.error(gl_error::invalid_operation);
                return;
            }
        }
        const u64 out_row = cw * bpp;
        // At equal sizes the host rows are used directly and guest_rows stays empty. An empty
        // vector can serve as that sign because cw and ch are at least 1 here, so a resampled
        // result has bytes. The row length has to switch along with the source, since host rows
        // may be padded and resampled ones are not.
        std::vector<u8> guest_rows = (sw == cw && sh == ch) ? std::vector<u8>() : resample(host, sw, sh, cw, ch, bpp, host_row, out_row);
        const std::vector<u8> &src = guest_rows.empty() ? host : guest_rows;
        const u64 src_row = guest_rows.empty() ? host_row : out_row;
        for (u64 r = 0; r < ch; ++r) {
            // Finds the place of a clipped row within the unclipped rectangle. With x = -2, y =
            // -1, a width of 4 and 4 bytes per pixel, row is 16 and the first write starts at 1 *
            // 16 + 2 * 4 = 24. The last write ends at or before total, the range checked above.
            // Padding and clipped pixels in guest memory keep their content.
            const u64 at = (static_cast<u64>(y0 - y) + r) * row + static_cast<u64>(x0 - x) * bpp;
            pixels.write_bytes(at, &src[r * src_row], out_row);
        }
    });
}

} // namespace

// The entry functions sit in an unnamed namespace, so the rows added here are the way they are
// reached from outside. A new entry needs its row here, with a number and name that belong to the
// same GL function as the handler beside them.
void register_gles2_functions(table_builder &rows) {
    // eglCreateContext asks for OpenGL ES 2 contexts through this maker.
    set_es2_context_maker(&make_gles2_context);
    rows.add(0x116B, &gl_read_pixels_emu, "glReadPixels");
    rows.add(0x11C0, &gl_attach_shader_emu, "glAttachShader");
    rows.add(0x11C1, &gl_bind_attrib_location_emu, "glBindAttribLocation");
    rows.add(0x11C2, &gl_bind_framebuffer_emu, "glBindFramebuffer");
    rows.add(0x11C3, &gl_bind_renderbuffer_emu, "glBindRenderbuffer");
    rows.add(0x11C8, &gl_check_framebuffer_status_emu, "glCheckFramebufferStatus");
    rows.add(0x11C9, &gl_compile_shader_emu, "glCompileShader");
    rows.add(0x11CA, &gl_create_program_emu, "glCreateProgram");
    rows.add(0x11CB, &gl_create_shader_emu, "glCreateShader");
    rows.add(0x11CC, &gl_delete_framebuffers_emu, "glDeleteFramebuffers");
    rows.add(0x11CD, &gl_delete_program_emu, "glDeleteProgram");
    rows.add(0x11CE, &gl_delete_renderbuffers_emu, "glDeleteRenderbuffers");
    rows.add(0x11CF, &gl_delete_shader_emu, "glDeleteShader");
    rows.add(0x11D0, &gl_detach_shader_emu, "glDetachShader");
    rows.add(0x11D1, &gl_disable_vertex_attrib_array_emu, "glDisableVertexAttribArray");
    rows.add(0x11D2, &gl_enable_vertex_attrib_array_emu, "glEnableVertexAttribArray");
    rows.add(0x11D3, &gl_framebuffer_renderbuffer_emu, "glFramebufferRenderbuffer");
    rows.add(0x11D4, &gl_framebuffer_texture2d_emu, "glFramebufferTexture2D");
    rows.add(0x11D5, &gl_gen_framebuffers_emu, "glGenFramebuffers");
    rows.add(0x11D6, &gl_gen_renderbuffers_emu, "glGenRenderbuffers");
    rows.add(0x11D8, &gl_get_active_attrib_emu, "glGetActiveAttrib");
    rows.add(0x11D9, &gl_get_active_uniform_emu, "glGetActiveUniform");
    rows.add(0x11DA, &gl_get_attached_shaders_emu, "glGetAttachedShaders");
    rows.add(0x11DB, &gl_get_attrib_location_emu, "glGetAttribLocation");
    rows.add(0x11DD, &gl_get_program_info_log_emu, "glGetProgramInfoLog");
    rows.add(0x11DE, &gl_get_program_iv_emu, "glGetProgramiv");
    rows.add(0x11E0, &gl_get_shader_info_log_emu, "glGetShaderInfoLog");
    rows.add(0x11E2, &gl_get_shader_source_emu, "glGetShaderSource");
    rows.add(0x11E3, &gl_get_shader_iv_emu, "glGetShaderiv");
    rows.add(0x11E4, &gl_get_vertex_attrib_pointerv_emu, "glGetVertexAttribPointerv");
    rows.add(0x11E5, &gl_get_vertex_attrib_fv_emu, "glGetVertexAttribfv");
    rows.add(0x11E6, &gl_get_vertex_attrib_iv_emu, "glGetVertexAttribiv");
    rows.add(0x11E7, &gl_is_framebuffer_emu, "glIsFramebuffer");
    rows.add(0x11E8, &gl_is_program_emu, "glIsProgram");
    rows.add(0x11E9, &gl_is_renderbuffer_emu, "glIsRenderbuffer");
    rows.add(0x11EA, &gl_is_shader_emu, "glIsShader");
    rows.add(0x11EB, &gl_link_program_emu, "glLinkProgram");
    rows.add(0x11EC, &gl_release_shader_compiler_emu, "glReleaseShaderCompiler");
    rows.add(0x11ED, &gl_renderbuffer_storage_emu, "glRenderbufferStorage");
    rows.add(0x11EE, &gl_shader_binary_emu, "glShaderBinary");
    rows.add(0x11EF, &gl_shader_source_emu, "glShaderSource");
    rows.add(0x11F3, &gl_uniform_1f_emu, "glUniform1f");
    rows.add(0x11F4, &gl_uniform_1fv_emu, "glUniform1fv");
    rows.add(0x11F5, &gl_uniform_1i_emu, "glUniform1i");
    rows.add(0x11F6, &gl_uniform_1iv_emu, "glUniform1iv");
    rows.add(0x11F7, &gl_uniform_2f_emu, "glUniform2f");
    rows.add(0x11F8, &gl_uniform_2fv_emu, "glUniform2fv");
    rows.add(0x11F9, &gl_uniform_2i_emu, "glUniform2i");
    rows.add(0x11FA, &gl_uniform_2iv_emu, "glUniform2iv");
    rows.add(0x11FB, &gl_uniform_3f_emu, "glUniform3f");
    rows.add(0x11FC, &gl_uniform_3fv_emu, "glUniform3fv");
    rows.add(0x11FD, &gl_uniform_3i_emu, "glUniform3i");
    rows.add(0x11FE, &gl_uniform_3iv_emu, "glUniform3iv");
    rows.add(0x11FF, &gl_uniform_4f_emu, "glUniform4f");
    rows.add(0x1200, &gl_uniform_4fv_emu, "glUniform4fv");
    rows.add(0x1201, &gl_uniform_4i_emu, "glUniform4i");
    rows.add(0x1202, &gl_uniform_4iv_emu, "glUniform4iv");
    rows.add(0x1203, &gl_uniform_matrix_2fv_emu, "glUniformMatrix2fv");
    rows.add(0x1204, &gl_uniform_matrix_3fv_emu, "glUniformMatrix3fv");
    rows.add(0x1205, &gl_uniform_matrix_4fv_emu, "glUniformMatrix4fv");
    rows.add(0x1206, &gl_use_program_emu, "glUseProgram");
    rows.add(0x1207, &gl_validate_program_emu, "glValidateProgram");
    rows.add(0x1208, &gl_vertex_attrib_1f_emu, "glVertexAttrib1f");
    rows.add(0x1209, &gl_vertex_attrib_1fv_emu, "glVertexAttrib1fv");
    rows.add(0x120A, &gl_vertex_attrib_2f_emu, "glVertexAttrib2f");
    rows.add(0x120B, &gl_vertex_attrib_2fv_emu, "glVertexAttrib2fv");
    rows.add(0x120C, &gl_vertex_attrib_3f_emu, "glVertexAttrib3f");
    rows.add(0x120D, &gl_vertex_attrib_3fv_emu, "glVertexAttrib3fv");
    rows.add(0x120E, &gl_vertex_attrib_4f_emu, "glVertexAttrib4f");
    rows.add(0x120F, &gl_vertex_attrib_4fv_emu, "glVertexAttrib4fv");
    rows.add(0x1210, &gl_vertex_attrib_pointer_emu, "glVertexAttribPointer");
    rows.add(0x1211, &gl_get_uniform_location_emu, "glGetUniformLocation");
}

} // namespace tavrin::dispatch
