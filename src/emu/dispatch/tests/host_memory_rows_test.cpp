// The rows whose guest values size host storage (GL buffers, textures and
// their smaller levels, renderbuffers, pbuffers, window surfaces at their
// scaled size, ES 2 uniform values, the ES 1 shader cache) charge it to the
// calling process's account: a guest that makes object after object is
// refused with the library's out-of-memory answer at the budget, in a child
// capped at 4 GiB of address space, while its host memory stays near the
// budget; a small request still succeeds after the refusal, and deleting the
// objects gives the budget back. A saved state's load brings back what the
// objects held at the save, and its copy says how much it holds.

#include "egl_world.h"
#include "guest_window.h"
#include "host_memory_loop.h"

#include "libraries/gles1/gles1_shaderman.h"
#include "libraries/gles2/gles2_framebuffers.h"
#include "libraries/gles_shared/gles_context.h"
#include "libraries/gles_shared/gles_objects.h"

#include "support/address_space_limit.h"

#include <kernel/kernel.h>
#include <kernel/process.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::dispatch::test {
namespace {

constexpr u32 gl_get_error = 0x1143;
constexpr u32 gl_finish = 0x1139;
constexpr u32 gl_gen_buffers = 0x118C;
constexpr u32 gl_bind_buffer = 0x1185;
constexpr u32 gl_buffer_data = 0x1186;
constexpr u32 gl_delete_buffers = 0x118B;
constexpr u32 gl_gen_renderbuffers = 0x11D6;
constexpr u32 gl_bind_renderbuffer = 0x11C3;
constexpr u32 gl_renderbuffer_storage = 0x11ED;
constexpr u32 gl_delete_renderbuffers = 0x11CE;
constexpr u32 egl_get_error = 0x110E;
constexpr u32 egl_create_window_surface = 0x1105;
constexpr u32 gl_tex_sub_image_2d = 0x117F;
constexpr u32 gl_copy_tex_sub_image_2d = 0x112C;
constexpr u32 gl_tex_parameter_i = 0x11A9;
constexpr u32 gl_generate_mipmap = 0x11D7;
constexpr u32 gl_create_shader = 0x11CB;
constexpr u32 gl_shader_source = 0x11EF;
constexpr u32 gl_compile_shader = 0x11C9;
constexpr u32 gl_create_program = 0x11CA;
constexpr u32 gl_attach_shader = 0x11C0;
constexpr u32 gl_link_program = 0x11EB;
constexpr u32 gl_use_program = 0x1206;
constexpr u32 gl_delete_program = 0x11CD;
constexpr u32 gl_get_uniform_location = 0x1211;
constexpr u32 gl_uniform_4fv = 0x1200;
constexpr u32 gl_enable = 0x1137;
constexpr u32 gl_disable = 0x1133;
constexpr u32 gl_enable_client_state = 0x1138;
constexpr u32 gl_vertex_pointer = 0x1182;
constexpr u32 gl_draw_arrays = 0x1135;
constexpr u32 gl_gen_framebuffers = 0x11D5;
constexpr u32 gl_bind_framebuffer = 0x11C2;
constexpr u32 gl_framebuffer_renderbuffer = 0x11D3;
constexpr u32 gl_framebuffer_texture_2d = 0x11D4;
constexpr u32 gl_delete_framebuffers = 0x11CC;
constexpr u32 gl_delete_shader = 0x11CF;
constexpr u32 gl_is_buffer = 0x119E;

constexpr u32 gl_out_of_memory = 0x0505;
constexpr u32 egl_bad_alloc = 0x3003;
constexpr u32 es2_rgba_config = 14;
constexpr u32 es1_rgba_config = 6;

constexpr u64 mib = 1ull << 20;
// Not a multiple of any object's charge: a small request fits after the refusal.
constexpr u64 budget = 50 * mib + 256 * 1024;
// What one GL name holds besides its storage.
constexpr u64 gl_entry = gles_driver_object::entry_host_bytes;
// Beyond the budget: the world's own growth while the rows run (command
// lists, driver bookkeeping, the guest pixels read for an upload).
constexpr u64 resident_margin = 96 * mib;

using host_memory_test::resident_bytes;
using host_memory_test::resident_is_measured;

// The EGL world with an OpenGL ES 2 (or 1.1) context current on a pbuffer
// and the test budget set; made in the capped child.
struct ledger_world {
    egl_world w;
    u32 config = es2_rgba_config;
    u32 context = 0;
    u32 surface = 0;
    std::unique_ptr<window_client> windows;

    bool start(bool es1 = false) {
        if (!w.start()) {
            return false;
        }
        w.kern->host_memory().set_limits({budget, 4 * budget});
        config = es1 ? es1_rgba_config : es2_rgba_config;
        context = w.call(create_context, {1, config, 0, w.put(es1 ? std::vector<u32>{0x3038}
                                                                  : std::vector<u32>{0x3098, 2, 0x3038})});
        surface = pbuffer(64, 64);
        // The session and its window group hold their entries from the start.
        windows = std::make_unique<window_client>(w);
        return context != 0 && surface != 0 && w.call(make_current, {1, surface, surface, context}) == 1;
    }
    u32 pbuffer(int width, int height) {
        const address list = w.put(std::vector<u32>{0x3057, static_cast<u32>(width), 0x3056,
                                                    static_cast<u32>(height), 0x3038});
        return w.call(create_pbuffer, {1, config, list});
    }
    // A new window of that size and an EGL surface on it: the surface's
    // handle, or 0.
    u32 window_surface(vec2 size) {
        if (!windows->window(size)) {
            return 0;
        }
        return w.call(egl_create_window_surface, {1, config, windows->native_window(windows->handle), 0});
    }
    // OpenGL ES 1 draws read a quad's corners from a client array.
    void client_quad() {
        const address quad = w.put(std::vector<float>{-1, -1, 1, -1, -1, 1, 1, 1});
        w.call(gl_vertex_pointer, {2, 0x1406, 0, quad});
        w.call(gl_enable_client_state, {0x8074});
    }
    void budget_left(u64 bytes) { w.kern->host_memory().set_limits({held() + bytes, 4 * budget}); }
    u64 held() { return w.kern->host_memory_account(w.pr)->held(); }
    u32 gen(u32 row) {
        const address out = w.alloc(4);
        w.call(row, {1, out});
        return w.word_at(out);
    }
    void remove(u32 row, u32 name) { w.call(row, {1, w.put(std::vector<u32>{name})}); }
    // The same through one word of guest memory, for rows that make names
    // by the thousand: the world's chunk is small.
    u32 gen_in_place(u32 row) {
        put_word(0);
        w.call(row, {1, word});
        return w.word_at(word);
    }
    void remove_in_place(u32 row, u32 name) {
        put_word(name);
        w.call(row, {1, word});
    }
    void put_word(u32 value) {
        if (word == 0) {
            word = w.alloc(4);
        }
        EXPECT_TRUE(hle::write_guest(w.pr, word, &value, 4));
    }
    address word = 0;
};

using creation_row = host_memory_test::creation_row<ledger_world>;

u32 gl_error(ledger_world &lw) {
    lw.w.call(gl_finish);
    return lw.w.call(gl_get_error);
}

// A row whose objects are GL names: made by `gen_row`, given storage by
// `fill`, deleted by `delete_row`.
creation_row gl_name_row(const char *name, u64 charge_each, u32 gen_row, u32 delete_row,
                         std::function<void(ledger_world &, u32 object, bool small)> fill) {
    auto names = std::make_shared<std::vector<u32>>();
    return {name, charge_each, gl_out_of_memory,
            [names, gen_row, fill](ledger_world &lw, bool small) {
                const u32 object = lw.gen(gen_row);
                names->push_back(object);
                fill(lw, object, small);
                return gl_error(lw);
            },
            [names, delete_row](ledger_world &lw) {
                for (const u32 object : *names) {
                    lw.remove(delete_row, object);
                }
                names->clear();
            }};
}

creation_row buffer_row() {
    // An element buffer of 4 MiB from no data: the driver's storage and the
    // zero-filled copy.
    return gl_name_row("element buffers", 8 * mib + gl_entry, gl_gen_buffers, gl_delete_buffers,
                       [](ledger_world &lw, u32 object, bool small) {
                           lw.w.call(gl_bind_buffer, {0x8893, object});
                           lw.w.call(gl_buffer_data, {0x8893, small ? 64u : static_cast<u32>(4 * mib), 0, 0x88E4});
                       });
}

creation_row texture_row() {
    // 256 x 256 RGBA images from guest pixels, the host driver's storage.
    auto pixels = std::make_shared<address>(0);
    return gl_name_row("textures", 256 * 1024 + gl_entry, gl_gen_textures, gl_delete_textures,
                       [pixels](ledger_world &lw, u32 object, bool small) {
                           if (*pixels == 0) {
                               *pixels = lw.w.put(std::vector<u8>(256 * 256 * 4, 0x5A));
                           }
                           lw.w.call(gl_bind_texture, {0x0DE1, object});
                           const u32 side = small ? 8 : 256;
                           lw.w.call(gl_tex_image_2d, {0x0DE1, 0, 0x1908, side, side, 0, 0x1908, 0x1401, *pixels});
                       });
}

creation_row renderbuffer_row() {
    return gl_name_row("renderbuffers", 4 * mib + gl_entry, gl_gen_renderbuffers, gl_delete_renderbuffers,
                       [](ledger_world &lw, u32 object, bool small) {
                           lw.w.call(gl_bind_renderbuffer, {0x8D41, object});
                           const u32 side = small ? 16 : 1024;
                           lw.w.call(gl_renderbuffer_storage, {0x8D41, 0x8056, side, side});
                       });
}

// Surfaces of the EGL row: made by `make` (0 when refused), destroyed with
// eglDestroySurface.
creation_row surface_row(const char *name, u64 charge_each, std::function<u32(ledger_world &, bool small)> make) {
    auto handles = std::make_shared<std::vector<u32>>();
    return {name, charge_each, egl_bad_alloc,
            [handles, make](ledger_world &lw, bool small) {
                const u32 made = make(lw, small);
                if (made == 0) {
                    return lw.w.call(egl_get_error);
                }
                handles->push_back(made);
                return 0u;
            },
            [handles](ledger_world &lw) {
                for (const u32 handle : *handles) {
                    lw.w.call(destroy_surface, {1, handle});
                }
                handles->clear();
            }};
}

creation_row pbuffer_row() {
    // 512 x 512 pbuffers: colour and depth, and the surface's entry.
    return surface_row("pbuffers", 2 * mib + egl_surface::entry_host_bytes,
                       [](ledger_world &lw, bool small) { return small ? lw.pbuffer(16, 16) : lw.pbuffer(512, 512); });
}

// How a library makes and destroys objects that are all entry, and its
// refusal with the error it stores.
struct entry_library {
    u32 out_of_memory;
    std::function<void(ledger_world &, u32 handle)> destroy;
    std::function<u32(ledger_world &)> error;
};

entry_library egl_objects(u32 destroy_row) {
    return {egl_bad_alloc, [destroy_row](ledger_world &lw, u32 handle) { lw.w.call(destroy_row, {1, handle}); },
            [](ledger_world &lw) { return lw.w.call(egl_get_error); }};
}

entry_library gl_names(std::function<void(ledger_world &, u32 name)> remove) {
    return {gl_out_of_memory, std::move(remove), gl_error};
}

// Objects that are all entry, made by `make` (0 when refused): nothing
// smaller can follow the refusal, so the small request gives the last one
// back and makes one again.
creation_row entry_row(const char *name, u64 charge_each, entry_library library,
                       std::function<u32(ledger_world &)> make) {
    auto handles = std::make_shared<std::vector<u32>>();
    return {name, charge_each, library.out_of_memory,
            [handles, make, library](ledger_world &lw, bool small) {
                if (small && !handles->empty()) {
                    library.destroy(lw, handles->back());
                    handles->pop_back();
                }
                const u32 made = make(lw);
                if (made == 0) {
                    return library.error(lw);
                }
                handles->push_back(made);
                return 0u;
            },
            [handles, library](ledger_world &lw) {
                for (const u32 handle : *handles) {
                    library.destroy(lw, handle);
                }
                handles->clear();
            }};
}

creation_row tiny_pbuffer_row() {
    // Pbuffers of one pixel hold little more than their entry.
    // One attribute list for them all: the world's guest chunk is small.
    auto list = std::make_shared<address>(0);
    return entry_row("one-pixel pbuffers", 8 + egl_surface::entry_host_bytes, egl_objects(destroy_surface),
                     [list](ledger_world &lw) {
                         if (*list == 0) {
                             *list = lw.w.put(std::vector<u32>{0x3057, 1, 0x3056, 1, 0x3038});
                         }
                         return lw.w.call(create_pbuffer, {1, lw.config, *list});
                     });
}

creation_row context_row() {
    auto list = std::make_shared<address>(0);
    return entry_row("contexts", egl_context::entry_host_bytes, egl_objects(destroy_context), [list](ledger_world &lw) {
        if (*list == 0) {
            *list = lw.w.put(std::vector<u32>{0x3098, 2, 0x3038});
        }
        return lw.w.call(create_context, {1, lw.config, 0, *list});
    });
}

creation_row window_surface_row() {
    // Windows of 128 x 128 on a screen scaled twice: 256 x 256 host pixels
    // of colour and depth each. Each is on a window of its own, which holds
    // its entry too: a window whose surface was refused goes at once, and
    // the windows go with their surfaces.
    struct made_pair {
        u32 window = 0, surface = 0;
    };
    auto made = std::make_shared<std::vector<made_pair>>();
    return {"window surfaces", 512 * 1024 + egl_surface::entry_host_bytes + epoc::window_client_obj::entry_host_bytes,
            egl_bad_alloc,
            [made](ledger_world &lw, bool small) {
                lw.w.ws->get_screen(0)->display_scale_factor = 2.0f;
                const u32 surface = lw.window_surface(small ? vec2(8, 8) : vec2(128, 128));
                if (surface == 0) {
                    const u32 error = lw.w.call(egl_get_error);
                    lw.windows->run(lw.windows->handle, 0);
                    return error;
                }
                made->push_back({lw.windows->handle, surface});
                return 0u;
            },
            [made](ledger_world &lw) {
                for (const made_pair &pair : *made) {
                    lw.w.call(destroy_surface, {1, pair.surface});
                    lw.windows->run(pair.window, 0);
                }
                made->clear();
            }};
}

// GL names that hold nothing but their entries, by the thousand: each
// share group's name spaces hold more than the budget's worth, so the
// budget refuses them, not the group.
constexpr u64 names_budget = 2 * mib + 100;

creation_row gl_gen_row(const char *name, u32 gen_row, u32 delete_row) {
    return entry_row(name, gl_entry,
                     gl_names([delete_row](ledger_world &lw, u32 made) { lw.remove_in_place(delete_row, made); }),
                     [gen_row](ledger_world &lw) { return lw.gen_in_place(gen_row); });
}

creation_row shader_row() {
    return entry_row("shaders", gl_entry,
                     gl_names([](ledger_world &lw, u32 made) { lw.w.call(gl_delete_shader, {made}); }),
                     [](ledger_world &lw) { return lw.w.call(gl_create_shader, {0x8B31}); });
}

TEST(host_memory_rows, gl_names_without_storage_are_refused_at_the_budget_by_their_entries) {
    for (const creation_row &row : {gl_gen_row("texture names", gl_gen_textures, gl_delete_textures),
                                    gl_gen_row("buffer names", gl_gen_buffers, gl_delete_buffers),
                                    gl_gen_row("framebuffer names", gl_gen_framebuffers, gl_delete_framebuffers),
                                    shader_row()}) {
        SCOPED_TRACE(row.name);
        const auto outcome = address_cap::run_with_address_space_limit(address_cap::four_gib, [&] {
            ledger_world lw;
            if (!lw.start()) {
                return 1;
            }
            lw.w.kern->host_memory().set_limits({names_budget, 4 * names_budget});
            return host_memory_test::loop_until_refused(lw, row, names_budget, resident_margin,
                                                        [&] { return lw.held(); });
        });
        EXPECT_EQ(outcome.result, 0) << host_memory_test::loop_results << outcome.signal;
    }
}

address guest_text(ledger_world &lw, const std::string &t) {
    return lw.w.put(std::vector<char>(t.c_str(), t.c_str() + t.size() + 1));
}

// A program of one vertex and one fragment shader, linked and made current.
u32 current_program(ledger_world &lw, u32 vertex, u32 fragment) {
    const u32 program = lw.w.call(gl_create_program);
    lw.w.call(gl_attach_shader, {program, vertex});
    lw.w.call(gl_attach_shader, {program, fragment});
    lw.w.call(gl_link_program, {program});
    lw.w.call(gl_use_program, {program});
    return program;
}

// Shaders whose program has two uniform arrays of vec4.
struct two_array_shaders {
    u32 vertex = 0;
    u32 fragment = 0;

    explicit two_array_shaders(ledger_world &lw) {
        const auto shader = [&lw](u32 type, const char *source) {
            const u32 made = lw.w.call(gl_create_shader, {type});
            lw.w.call(gl_shader_source, {made, 1, lw.w.put(std::vector<u32>{guest_text(lw, source)}), 0});
            lw.w.call(gl_compile_shader, {made});
            return made;
        };
        vertex = shader(0x8B31, "attribute vec2 pos;\n"
                                "void main() { gl_Position = vec4(pos, 0.0, 1.0); }\n");
        fragment = shader(0x8B30, "precision mediump float;\n"
                                  "uniform vec4 first[2];\n"
                                  "uniform vec4 second[2];\n"
                                  "void main() { gl_FragColor = first[1] + second[1]; }\n");
    }
};

creation_row uniform_row() {
    // Programs of one pair of shaders, each given 256 KiB values for its two
    // uniform arrays: the values are kept for the program's draws.
    struct shared_parts {
        std::optional<two_array_shaders> shaders;
        s32 first = -1, second = -1;
        address values = 0;
        std::vector<u32> programs;
    };
    auto parts = std::make_shared<shared_parts>();
    return {"uniform values", 512 * 1024 + gl_entry, gl_out_of_memory,
            [parts](ledger_world &lw, bool small) {
                if (!parts->shaders) {
                    parts->shaders.emplace(lw);
                }
                if (parts->values == 0) {
                    parts->values = lw.w.put(std::vector<float>(65536, 0.5f));
                }
                const u32 program = current_program(lw, parts->shaders->vertex, parts->shaders->fragment);
                parts->programs.push_back(program);
                if (parts->first < 0) {
                    parts->first =
                        static_cast<s32>(lw.w.call(gl_get_uniform_location, {program, guest_text(lw, "first")}));
                    parts->second =
                        static_cast<s32>(lw.w.call(gl_get_uniform_location, {program, guest_text(lw, "second")}));
                }
                const u32 count = small ? 2 : 16384;
                lw.w.call(gl_uniform_4fv, {static_cast<u32>(parts->first), count, parts->values});
                if (const u32 e = gl_error(lw)) {
                    return e;
                }
                lw.w.call(gl_uniform_4fv, {static_cast<u32>(parts->second), count, parts->values});
                return gl_error(lw);
            },
            [parts](ledger_world &lw) {
                lw.w.call(gl_use_program, {0});
                for (const u32 program : parts->programs) {
                    lw.w.call(gl_delete_program, {program});
                }
                parts->programs.clear();
                // The shaders hold their entries until they go.
                if (parts->shaders) {
                    lw.w.call(gl_delete_shader, {parts->shaders->vertex});
                    lw.w.call(gl_delete_shader, {parts->shaders->fragment});
                    parts->shaders.reset();
                    parts->first = parts->second = -1;
                }
            }};
}

creation_row shader_source_row() {
    // Shaders given a source of 128 KiB: the source and the two copies a
    // compile keeps of it. The small request gives the last one a short
    // source, which holds less.
    constexpr u32 source_bytes = 128 * 1024;
    struct shared_parts {
        address text = 0, strings = 0, lengths = 0, short_lengths = 0;
        std::vector<u32> shaders;
    };
    auto parts = std::make_shared<shared_parts>();
    return {"shader sources", 3 * u64{source_bytes} + gl_entry, gl_out_of_memory,
            [parts](ledger_world &lw, bool small) {
                if (parts->text == 0) {
                    parts->text = lw.w.put(std::vector<char>(source_bytes, ' '));
                    parts->strings = lw.w.put(std::vector<u32>{parts->text});
                    parts->lengths = lw.w.put(std::vector<u32>{source_bytes});
                    parts->short_lengths = lw.w.put(std::vector<u32>{16});
                }
                if (small && !parts->shaders.empty()) {
                    lw.w.call(gl_shader_source, {parts->shaders.back(), 1, parts->strings, parts->short_lengths});
                    return gl_error(lw);
                }
                const u32 shader = lw.w.call(gl_create_shader, {0x8B31});
                if (shader == 0) {
                    return gl_error(lw);
                }
                parts->shaders.push_back(shader);
                lw.w.call(gl_shader_source, {shader, 1, parts->strings, parts->lengths});
                return gl_error(lw);
            },
            [parts](ledger_world &lw) {
                for (const u32 shader : parts->shaders) {
                    lw.w.call(gl_delete_shader, {shader});
                }
                parts->shaders.clear();
            }};
}

TEST(host_memory_rows, each_creation_row_is_refused_at_the_budget_and_freeing_gives_it_back) {
    for (const creation_row &row :
         {buffer_row(), texture_row(), renderbuffer_row(), pbuffer_row(), tiny_pbuffer_row(), window_surface_row(),
          context_row(), uniform_row(), shader_source_row()}) {
        SCOPED_TRACE(row.name);
        const auto outcome = address_cap::run_with_address_space_limit(address_cap::four_gib, [&] {
            ledger_world lw;
            if (!lw.start()) {
                return 1;
            }
            return host_memory_test::loop_until_refused(lw, row, budget, resident_margin, [&] { return lw.held(); });
        });
        EXPECT_EQ(outcome.result, 0) << host_memory_test::loop_results << outcome.signal;
    }
}

// 64 element buffers of 64 MiB from no data over 64 names, at the default
// budget: the first few are made, the rest are refused, and the host copies
// stay within the budget.
TEST(host_memory_rows, sixty_four_largest_element_buffers_stop_at_the_default_budget) {
    const auto outcome = address_cap::run_with_address_space_limit(address_cap::four_gib, [] {
        ledger_world lw;
        if (!lw.start()) {
            return 1;
        }
        lw.w.kern->host_memory().set_limits({common::host_memory_ledger::default_per_process_mib * mib,
                                             common::host_memory_ledger::default_total_mib * mib});
        const u64 resident_before = resident_bytes();
        const u64 held_before = lw.held();
        int made = 0;
        int refused = 0;
        for (int i = 0; i < 64; ++i) {
            const u32 name = lw.gen(gl_gen_buffers);
            lw.w.call(gl_bind_buffer, {0x8893, name});
            lw.w.call(gl_buffer_data, {0x8893, static_cast<u32>(64 * mib), 0, 0x88E4});
            const u32 e = gl_error(lw);
            made += e == 0;
            refused += e == gl_out_of_memory;
        }
        const u64 budget_bytes = common::host_memory_ledger::default_per_process_mib * mib;
        // Each holds the driver's 64 MiB and the 64 MiB copy.
        if (made != static_cast<int>((budget_bytes - held_before) / (128 * mib)) || made + refused != 64) {
            return 2;
        }
        return !resident_is_measured || resident_bytes() <= resident_before + budget_bytes + resident_margin ? 0 : 3;
    });
    EXPECT_EQ(outcome.result, 0) << "1: no world, 2: not refused at the budget, 3: resident past it; -1: signal "
                                 << outcome.signal;
}

// glGen* of n names takes every entry before it makes a name: with room for
// one fewer, none is made, the array is not written and nothing is held.
TEST(host_memory_rows, a_gen_of_n_names_makes_all_or_none) {
    struct gen_call {
        const char *name;
        u32 gen_row;
        u32 delete_row;
    };
    ledger_world lw;
    ASSERT_TRUE(lw.start());
    constexpr u32 n = 8;
    for (const gen_call &named : {gen_call{"glGenTextures", gl_gen_textures, gl_delete_textures},
                                  gen_call{"glGenBuffers", gl_gen_buffers, gl_delete_buffers},
                                  gen_call{"glGenRenderbuffers", gl_gen_renderbuffers, gl_delete_renderbuffers},
                                  gen_call{"glGenFramebuffers", gl_gen_framebuffers, gl_delete_framebuffers}}) {
        SCOPED_TRACE(named.name);
        const address names = lw.w.put(std::vector<u32>(n, 0));
        const u64 held_before = lw.held();
        lw.budget_left((n - 1) * gl_entry);
        lw.w.call(named.gen_row, {n, names});
        EXPECT_EQ(gl_error(lw), gl_out_of_memory);
        EXPECT_EQ(lw.held(), held_before);
        EXPECT_EQ(lw.w.get<u32>(names, n), std::vector<u32>(n, 0));

        lw.budget_left(n * gl_entry);
        lw.w.call(named.gen_row, {n, names});
        EXPECT_EQ(gl_error(lw), 0u);
        EXPECT_EQ(lw.held(), held_before + n * gl_entry);
        lw.w.call(named.delete_row, {n, names});
        EXPECT_EQ(lw.held(), held_before);
    }
}

// A name that a bind makes an object (a buffer name never generated, a
// texture name whose texture was deleted) takes its entry first: refused,
// the bind stores GL_OUT_OF_MEMORY and no object is made.
TEST(host_memory_rows, a_name_made_at_its_bind_holds_an_entry) {
    struct bound_name {
        const char *name;
        std::function<u32(ledger_world &)> prepare; // the name to bind
        u32 bind_row;
        u32 target;
        u32 is_row;
    };
    const auto never_generated = [](ledger_world &) { return 77u; };
    const auto deleted_texture = [](ledger_world &lw) {
        const u32 texture = lw.gen(gl_gen_textures);
        lw.remove(gl_delete_textures, texture);
        return texture;
    };
    for (const bool es1 : {false, true}) {
        SCOPED_TRACE(es1 ? "OpenGL ES 1.1" : "OpenGL ES 2");
        for (const bound_name &named :
             {bound_name{"buffer name", never_generated, gl_bind_buffer, 0x8892, gl_is_buffer},
              bound_name{"deleted texture's name", deleted_texture, gl_bind_texture, 0x0DE1, gl_is_texture}}) {
            SCOPED_TRACE(named.name);
            ledger_world lw;
            ASSERT_TRUE(lw.start(es1));
            const u32 name = named.prepare(lw);
            ASSERT_NE(name, 0u);
            const u64 held_before = lw.held();
            lw.budget_left(gl_entry - 1);
            lw.w.call(named.bind_row, {named.target, name});
            EXPECT_EQ(gl_error(lw), gl_out_of_memory);
            EXPECT_EQ(lw.w.call(named.is_row, {name}), 0u);
            EXPECT_EQ(lw.held(), held_before);
            lw.budget_left(gl_entry);
            lw.w.call(named.bind_row, {named.target, name});
            EXPECT_EQ(gl_error(lw), 0u);
            EXPECT_EQ(lw.w.call(named.is_row, {name}), 1u);
            EXPECT_EQ(lw.held(), held_before + gl_entry);
        }
    }
}

// What a process's objects hold goes back when it exits, though the objects
// may outlive it; another process is not touched.
TEST(host_memory_rows, a_process_exit_gives_back_what_it_held) {
    egl_world w;
    ASSERT_TRUE(w.start());
    kernel::process *other = w.kern->create<kernel::process>(w.kern->get_memory_system(), "other", u"", u"");
    // The process may be gone after its exit: its account is kept here.
    const std::shared_ptr<common::host_memory_account> their_account = w.kern->host_memory_account(other);
    common::host_memory_charge mine;
    common::host_memory_charge theirs;
    ASSERT_TRUE(mine.hold(w.kern->host_memory_account(w.pr), 3 * mib));
    ASSERT_TRUE(theirs.hold(their_account, 5 * mib));
    const u64 before = w.kern->host_memory().held();
    other->kill(kernel::entity_exit_type::kill, u"test", 0);
    EXPECT_EQ(w.kern->host_memory().held(), before - 5 * mib);
    EXPECT_EQ(w.kern->host_memory_account(w.pr)->held(), 3 * mib);
    EXPECT_FALSE(theirs.hold(their_account, 6 * mib)) << "an exited process takes no more";
    theirs.release();
    EXPECT_EQ(w.kern->host_memory().held(), before - 5 * mib);
}

// A window surface holds its bitmap at the screen's scale: a new scale or
// window size is charged again at the next swap, a growth past the budget is
// refused with EGL_BAD_ALLOC and keeps the old bitmap, and destroying the
// surface gives everything back.
TEST(host_memory_rows, a_window_surface_is_charged_again_when_its_scale_or_size_changes) {
    ledger_world lw;
    ASSERT_TRUE(lw.start());
    epoc::screen *screen = lw.w.ws->get_screen(0);
    ASSERT_NE(screen, nullptr);
    screen->display_scale_factor = 1.0f;
    const u64 held_before = lw.held();
    const u64 entry = egl_surface::entry_host_bytes + epoc::window_client_obj::entry_host_bytes;
    const u32 surface = lw.window_surface(vec2(40, 30));
    ASSERT_NE(surface, 0u);
    egl_surface *made = lw.w.egl->get_managed_surface(surface);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(lw.held(), held_before + 40 * 30 * 8 + entry);
    ASSERT_EQ(lw.w.call(make_current, {1, surface, surface, lw.context}), 1u);

    screen->display_scale_factor = 2.0f;
    EXPECT_EQ(lw.w.call(swap_buffers, {1, surface}), 1u);
    EXPECT_EQ(lw.held(), held_before + 80 * 60 * 8 + entry);

    // Three times the size does not fit: the old bitmap stays and the frame
    // is not shown.
    lw.budget_left(80 * 60 * 8 + entry);
    const u64 bitmap = made->driver_bitmap;
    screen->display_scale_factor = 3.0f;
    EXPECT_EQ(lw.w.call(swap_buffers, {1, surface}), 0u);
    EXPECT_EQ(lw.w.call(egl_get_error), egl_bad_alloc);
    EXPECT_EQ(made->driver_bitmap, bitmap);
    EXPECT_EQ(made->current_scale, 2.0f);
    EXPECT_EQ(lw.held(), held_before + 80 * 60 * 8 + entry);

    // A smaller window fits at the new scale.
    lw.windows->resize(vec2(20, 10));
    EXPECT_EQ(lw.w.call(swap_buffers, {1, surface}), 1u);
    EXPECT_EQ(made->current_scale, 3.0f);
    EXPECT_NE(made->driver_bitmap, bitmap);
    EXPECT_EQ(lw.held(), held_before + 60 * 30 * 8 + entry);

    ASSERT_EQ(lw.w.call(make_current, {1, lw.surface, lw.surface, lw.context}), 1u);
    EXPECT_EQ(lw.w.call(destroy_surface, {1, surface}), 1u);
    EXPECT_EQ(lw.held(), held_before + epoc::window_client_obj::entry_host_bytes) << "the window stays";
}

// Every call that makes a texture's smaller levels charges them first: the
// chain of a 64 x 64 image takes about a third more, and past the budget the
// call is refused with GL_OUT_OF_MEMORY, the texture as it was.
TEST(host_memory_rows, a_texture_s_smaller_levels_are_charged_before_they_are_made) {
    ledger_world lw;
    ASSERT_TRUE(lw.start());
    const address pixels = lw.w.put(std::vector<u8>(64 * 64 * 4, 0x3C));
    constexpr u64 base = 64 * 64 * 4;
    // 32², 16², ... 1², four bytes a texel.
    constexpr u64 chain = (32 * 32 + 16 * 16 + 8 * 8 + 4 * 4 + 2 * 2 + 1) * 4;
    struct mip_call {
        const char *name;
        bool auto_generated; // GL_GENERATE_MIPMAP set before the image
        std::function<void(ledger_world &)> make_levels;
    };
    const auto image = [pixels](ledger_world &lw) {
        lw.w.call(gl_tex_image_2d, {0x0DE1, 0, 0x1908, 64, 64, 0, 0x1908, 0x1401, pixels});
    };
    for (const mip_call &named :
         {mip_call{"glGenerateMipmap", false, [](ledger_world &lw) { lw.w.call(gl_generate_mipmap, {0x0DE1}); }},
          mip_call{"glTexImage2D with GL_GENERATE_MIPMAP", true, image},
          mip_call{"glTexSubImage2D with GL_GENERATE_MIPMAP", true,
                   [pixels](ledger_world &lw) {
                       lw.w.call(gl_tex_sub_image_2d, {0x0DE1, 0, 0, 0, 8, 8, 0x1908, 0x1401, pixels});
                   }},
          mip_call{"glCopyTexSubImage2D with GL_GENERATE_MIPMAP", true, [](ledger_world &lw) {
                       lw.w.call(gl_copy_tex_sub_image_2d, {0x0DE1, 0, 0, 0, 0, 0, 8, 8});
                   }}}) {
        SCOPED_TRACE(named.name);
        for (const bool fits : {true, false}) {
            SCOPED_TRACE(fits ? "within the budget" : "past the budget");
            lw.w.kern->host_memory().set_limits({budget, 4 * budget});
            const u32 name = lw.gen(gl_gen_textures);
            lw.w.call(gl_bind_texture, {0x0DE1, name});
            const u64 held_before = lw.held();
            // The base image comes first, its levels not yet made.
            image(lw);
            ASSERT_EQ(gl_error(lw), 0u);
            ASSERT_EQ(lw.held(), held_before + base);
            if (named.auto_generated) {
                lw.w.call(gl_tex_parameter_i, {0x0DE1, 0x8191, 1});
            }
            if (!fits) {
                lw.budget_left(chain - 1);
            }
            named.make_levels(lw);
            auto *current = static_cast<egl_context_es_shared *>(lw.w.egl->get_context(lw.context));
            const gles_driver_texture *texture = current ? current->binded_texture() : nullptr;
            ASSERT_NE(texture, nullptr);
            if (fits) {
                EXPECT_EQ(gl_error(lw), 0u);
                EXPECT_EQ(lw.held(), held_before + base + chain);
                EXPECT_TRUE(texture->mipmap_generated);
            } else {
                EXPECT_EQ(gl_error(lw), gl_out_of_memory);
                EXPECT_EQ(lw.held(), held_before + base);
                EXPECT_FALSE(texture->mipmap_generated);
                EXPECT_EQ(texture->image(0x0DE1, 1), nullptr);
            }
            lw.remove(gl_delete_textures, name);
            EXPECT_EQ(lw.held(), held_before - gl_entry) << "the name's entry goes with it";
        }
    }
}

// Each program the OpenGL ES 1 shader cache makes for a new fixed-function
// state is charged to the context's creator: past the budget the draw is
// refused with GL_OUT_OF_MEMORY, while a state the cache holds still draws.
TEST(host_memory_rows, the_es1_shader_cache_grows_only_within_the_budget) {
    ledger_world lw;
    ASSERT_TRUE(lw.start(true));
    lw.client_quad();
    lw.w.call(gl_enable, {0x0B50}); // lighting: each set of lights has its own vertex shader
    const auto draw_with_lights = [&](u32 lights) {
        for (u32 i = 0; i < 8; ++i) {
            lw.w.call((lights >> i) & 1 ? gl_enable : gl_disable, {0x4000 + i});
        }
        lw.w.call(gl_draw_arrays, {5, 0, 4});
        return gl_error(lw);
    };
    ASSERT_EQ(draw_with_lights(0), 0u);
    lw.budget_left(6 * gles1_shaderman::entry_host_bytes);
    const u64 limit = lw.w.kern->host_memory().limits().per_process;
    u32 drawn = 0;
    u32 refusal = 0;
    for (u32 lights = 1; lights < 256 && refusal == 0; ++lights) {
        refusal = draw_with_lights(lights);
        drawn += refusal == 0;
    }
    EXPECT_EQ(refusal, gl_out_of_memory);
    EXPECT_GE(drawn, 2u) << "a new state takes a vertex shader and a program";
    EXPECT_LE(lw.held(), limit);
    EXPECT_EQ(draw_with_lights(0), 0u) << "a state the cache holds";
}

// The staging buffers a context's client-array draws go through are driver
// buffers of 4 MiB, one more at each flush within a frame: each is charged
// to the context's creator before it is made, a draw that would make one
// past the budget is refused with GL_OUT_OF_MEMORY, the next frame reuses
// the first ones, and the context's destruction gives them back.
TEST(host_memory_rows, a_context_s_staging_buffers_are_charged_as_they_are_made) {
    ledger_world lw;
    ASSERT_TRUE(lw.start(true));
    lw.client_quad();
    const auto draw = [&] {
        lw.w.call(gl_draw_arrays, {5, 0, 4});
        return gl_error(lw);
    };
    const u64 held_before = lw.held();
    ASSERT_EQ(draw(), 0u);
    const u64 first_frame = lw.held();
    EXPECT_GE(first_frame, held_before + egl_context_es_shared::vertex_pusher_size);
    lw.budget_left(3 * egl_context_es_shared::vertex_pusher_size + egl_context_es_shared::vertex_pusher_size / 2);
    u32 drawn = 0;
    u32 refusal = 0;
    for (int i = 0; i < 16 && refusal == 0; ++i) {
        lw.w.call(gl_flush);
        refusal = draw();
        drawn += refusal == 0;
    }
    EXPECT_EQ(refusal, gl_out_of_memory);
    EXPECT_EQ(drawn, 3u);
    EXPECT_EQ(lw.held(), first_frame + 3 * egl_context_es_shared::vertex_pusher_size);
    EXPECT_EQ(lw.w.call(swap_buffers, {1, lw.surface}), 1u);
    EXPECT_EQ(draw(), 0u) << "the next frame starts at the first buffer again";
    EXPECT_EQ(lw.w.call(make_current, {1, 0, 0, 0}), 1u);
    EXPECT_EQ(lw.w.call(destroy_context, {1, lw.context}), 1u);
    EXPECT_EQ(lw.held(), first_frame - egl_context_es_shared::vertex_pusher_size - egl_context::entry_host_bytes);
}

// A renderbuffer or texture attached to a framebuffer is made again at the
// screen's scale when a draw finds the scale changed: the scaled storage is
// charged first, and past the budget the attachment keeps its size.
TEST(host_memory_rows, an_attachment_made_again_at_a_new_scale_is_charged_at_it) {
    struct attachment {
        const char *name;
        bool texture;
    };
    for (const attachment &named : {attachment{"renderbuffer", false}, attachment{"texture", true}}) {
        SCOPED_TRACE(named.name);
        for (const bool fits : {true, false}) {
            SCOPED_TRACE(fits ? "within the budget" : "past the budget");
            ledger_world lw;
            ASSERT_TRUE(lw.start());
            epoc::screen *screen = lw.w.ws->get_screen(0);
            screen->display_scale_factor = 1.0f;
            const u32 framebuffer = lw.gen(gl_gen_framebuffers);
            const u32 object = lw.gen(named.texture ? gl_gen_textures : gl_gen_renderbuffers);
            const u64 held_before = lw.held();
            if (named.texture) {
                lw.w.call(gl_bind_texture, {0x0DE1, object});
                lw.w.call(gl_tex_image_2d, {0x0DE1, 0, 0x1908, 32, 32, 0, 0x1908, 0x1401, 0});
            } else {
                lw.w.call(gl_bind_renderbuffer, {0x8D41, object});
                lw.w.call(gl_renderbuffer_storage, {0x8D41, 0x8056, 32, 32});
            }
            lw.w.call(gl_bind_framebuffer, {0x8D40, framebuffer});
            if (named.texture) {
                lw.w.call(gl_framebuffer_texture_2d, {0x8D40, 0x8CE0, 0x0DE1, object, 0});
            } else {
                lw.w.call(gl_framebuffer_renderbuffer, {0x8D40, 0x8CE0, 0x8D41, object});
            }
            lw.w.call(gl_clear, {0x4000});
            ASSERT_EQ(gl_error(lw), 0u);
            ASSERT_EQ(lw.held(), held_before + 32 * 32 * 4);
            if (!fits) {
                lw.budget_left(3 * 32 * 32 * 4 - 1);
            }
            // The scale is looked at when the framebuffer is bound again.
            screen->display_scale_factor = 2.0f;
            lw.w.call(gl_bind_framebuffer, {0x8D40, 0});
            lw.w.call(gl_bind_framebuffer, {0x8D40, framebuffer});
            lw.w.call(gl_clear, {0x4000});
            EXPECT_EQ(gl_error(lw), 0u);
            auto *current = static_cast<egl_context_es_shared *>(lw.w.egl->get_context(lw.context));
            std::unique_ptr<gles_driver_object> *slot = current->object_namespace->objects.get(object);
            ASSERT_TRUE(slot && *slot);
            const float factor = named.texture ? static_cast<gles_driver_texture *>(slot->get())->upscale_factor
                                               : static_cast<gles_renderbuffer_object *>(slot->get())->upscale_factor;
            EXPECT_EQ(factor, fits ? 2.0f : 1.0f);
            EXPECT_EQ(lw.held(), held_before + (fits ? 64 * 64 * 4 : 32 * 32 * 4));
        }
    }
}

// A pixmap surface holds a driver bitmap of its guest bitmap's size.
TEST(host_memory_rows, a_pixmap_surface_is_charged_at_its_bitmap_s_size) {
    ledger_world lw;
    ASSERT_TRUE(lw.start());
    const egl_world::guest_bitmap bitmap = lw.w.make_bitmap(vec2(32, 16), epoc::display_mode_color16ma);
    ASSERT_NE(bitmap.record, nullptr);
    const address none = lw.w.put(std::vector<u32>{0x3038});
    const u64 held_before = lw.held();
    lw.budget_left((32 * 16 * 8 + egl_surface::entry_host_bytes) - 1);
    EXPECT_EQ(lw.w.call(create_pixmap, {1, es2_rgba_config, bitmap.pixmap, none}), 0u);
    EXPECT_EQ(lw.w.call(egl_get_error), egl_bad_alloc);
    EXPECT_EQ(lw.held(), held_before);
    lw.w.kern->host_memory().set_limits({budget, 4 * budget});
    const u32 surface = lw.w.call(create_pixmap, {1, es2_rgba_config, bitmap.pixmap, none});
    ASSERT_NE(surface, 0u);
    EXPECT_EQ(lw.held(), held_before + (32 * 16 * 8 + egl_surface::entry_host_bytes));
    EXPECT_EQ(lw.w.call(destroy_surface, {1, surface}), 1u);
    EXPECT_EQ(lw.held(), held_before);
}

// A logic-op draw reads a copy of the draw surface at its host size: the
// copy is charged to the context's creator, and one grown past the budget
// for a larger surface is refused with GL_OUT_OF_MEMORY.
TEST(host_memory_rows, the_logic_op_copy_of_the_draw_surface_is_charged_at_its_size) {
    ledger_world lw;
    ASSERT_TRUE(lw.start(true));
    lw.client_quad();
    lw.w.call(gl_enable, {0x0BF2});  // GL_COLOR_LOGIC_OP
    lw.w.call(0x1154, {0x1506});     // glLogicOp(GL_XOR)
    const auto draw = [&] {
        lw.w.call(gl_draw_arrays, {4, 0, 3});
        return gl_error(lw);
    };
    ASSERT_EQ(draw(), 0u);
    const u64 small = lw.held();
    const u32 larger = lw.pbuffer(256, 256);
    ASSERT_NE(larger, 0u);
    ASSERT_EQ(lw.w.call(make_current, {1, larger, larger, lw.context}), 1u);
    const u64 held_before = lw.held();
    EXPECT_EQ(held_before, small + 256 * 256 * 8 + egl_surface::entry_host_bytes);
    lw.budget_left(256 * 256 * 4 - 64 * 64 * 4 - 1);
    EXPECT_EQ(draw(), gl_out_of_memory);
    EXPECT_EQ(lw.held(), held_before);
    lw.budget_left(256 * 256 * 4 - 64 * 64 * 4);
    EXPECT_EQ(draw(), 0u);
    EXPECT_EQ(lw.held(), held_before + 256 * 256 * 4 - 64 * 64 * 4);
}

// One object whose charge a load must bring back: made at one size, then
// changed after the save (grown, or deleted, so that the load makes it
// again), and deleted at the end.
struct saved_object {
    const char *name;
    std::function<u32(ledger_world &)> make;
    std::function<void(ledger_world &, u32)> change;
    std::function<void(ledger_world &, u32)> remove;
};

void tex_image(ledger_world &lw, u32 texture, u32 side) {
    lw.w.call(gl_bind_texture, {0x0DE1, texture});
    lw.w.call(gl_tex_image_2d, {0x0DE1, 0, 0x1908, side, side, 0, 0x1908, 0x1401, 0});
}

void buffer_data(ledger_world &lw, u32 target, u32 buffer, u32 size) {
    lw.w.call(gl_bind_buffer, {target, buffer});
    lw.w.call(gl_buffer_data, {target, size, 0, 0x88E4});
}

void renderbuffer_storage(ledger_world &lw, u32 renderbuffer, u32 side) {
    lw.w.call(gl_bind_renderbuffer, {0x8D41, renderbuffer});
    lw.w.call(gl_renderbuffer_storage, {0x8D41, 0x8056, side, side});
}

// The current program's two arrays given `count` vec4 values each.
void set_uniforms(ledger_world &lw, u32 program, u32 count) {
    const address values = lw.w.put(std::vector<float>(count * 4, 0.25f));
    for (const char *array : {"first", "second"}) {
        const u32 location = lw.w.call(gl_get_uniform_location, {program, guest_text(lw, array)});
        lw.w.call(gl_uniform_4fv, {location, count, values});
    }
}

std::vector<saved_object> saved_objects() {
    const auto gl_delete = [](u32 row) {
        return [row](ledger_world &lw, u32 name) { lw.remove(row, name); };
    };
    const auto texture = [](u32 side) {
        return [side](ledger_world &lw) {
            const u32 made = lw.gen(gl_gen_textures);
            tex_image(lw, made, side);
            return made;
        };
    };
    const auto buffer = [](u32 target, u32 size) {
        return [target, size](ledger_world &lw) {
            const u32 made = lw.gen(gl_gen_buffers);
            buffer_data(lw, target, made, size);
            return made;
        };
    };
    const auto renderbuffer = [](ledger_world &lw) {
        const u32 made = lw.gen(gl_gen_renderbuffers);
        renderbuffer_storage(lw, made, 64);
        return made;
    };
    const auto delete_program = [](ledger_world &lw, u32 name) { lw.w.call(gl_delete_program, {name}); };
    // A program made current only while its values are set.
    const auto program = [](ledger_world &lw) {
        const two_array_shaders shaders(lw);
        const u32 made = current_program(lw, shaders.vertex, shaders.fragment);
        set_uniforms(lw, made, 2);
        lw.w.call(gl_use_program, {0});
        // Deleted while attached, they go with the program.
        lw.w.call(gl_delete_shader, {shaders.vertex});
        lw.w.call(gl_delete_shader, {shaders.fragment});
        return made;
    };
    return {
        {"texture grown", texture(32), [](ledger_world &lw, u32 name) { tex_image(lw, name, 128); },
         gl_delete(gl_delete_textures)},
        {"texture deleted", texture(64), gl_delete(gl_delete_textures), gl_delete(gl_delete_textures)},
        {"array buffer grown", buffer(0x8892, 4096),
         [](ledger_world &lw, u32 name) { buffer_data(lw, 0x8892, name, 256 * 1024); }, gl_delete(gl_delete_buffers)},
        {"element buffer deleted", buffer(0x8893, 64 * 1024), gl_delete(gl_delete_buffers),
         gl_delete(gl_delete_buffers)},
        {"renderbuffer grown", renderbuffer, [](ledger_world &lw, u32 name) { renderbuffer_storage(lw, name, 256); },
         gl_delete(gl_delete_renderbuffers)},
        {"renderbuffer deleted", renderbuffer, gl_delete(gl_delete_renderbuffers), gl_delete(gl_delete_renderbuffers)},
        {"uniform values grown", program,
         [](ledger_world &lw, u32 name) {
             lw.w.call(gl_use_program, {name});
             set_uniforms(lw, name, 4096);
             lw.w.call(gl_use_program, {0});
         },
         delete_program},
        {"uniform values deleted", program, delete_program, delete_program},
        // Objects with no storage hold their entries.
        {"shader deleted", [](ledger_world &lw) { return lw.w.call(gl_create_shader, {0x8B30}); },
         [](ledger_world &lw, u32 name) { lw.w.call(gl_delete_shader, {name}); },
         [](ledger_world &lw, u32 name) { lw.w.call(gl_delete_shader, {name}); }},
        {"framebuffer deleted", [](ledger_world &lw) { return lw.gen(gl_gen_framebuffers); },
         gl_delete(gl_delete_framebuffers), gl_delete(gl_delete_framebuffers)},
        // The bitmap is made again at the next swap after the scale changed;
        // the load brings back the bitmap of the save.
        {"window surface rescaled",
         [](ledger_world &lw) {
             lw.w.ws->get_screen(0)->display_scale_factor = 1.0f;
             const u32 surface = lw.window_surface(vec2(40, 30));
             lw.w.call(make_current, {1, surface, surface, lw.context});
             return surface;
         },
         [](ledger_world &lw, u32 surface) {
             lw.w.ws->get_screen(0)->display_scale_factor = 2.0f;
             lw.w.call(swap_buffers, {1, surface});
         },
         [](ledger_world &lw, u32 surface) {
             lw.w.call(make_current, {1, lw.surface, lw.surface, lw.context});
             lw.w.call(destroy_surface, {1, surface});
             lw.windows->run(lw.windows->handle, 0); // and its window
         }},
    };
}

// A load brings back what each object held at the save, on its account:
// an object grown since holds its saved size again, one deleted since and
// made again by the load holds it too, and deleting either gives it back.
TEST(host_memory_rows, a_load_brings_back_what_each_object_held_at_the_save) {
    for (const saved_object &object : saved_objects()) {
        SCOPED_TRACE(object.name);
        ledger_world lw;
        ASSERT_TRUE(lw.start());
        const u64 held_before = lw.held();
        const u32 made = object.make(lw);
        ASSERT_NE(made, 0u);
        ASSERT_EQ(gl_error(lw), 0u);
        const u64 at_save = lw.held();
        ASSERT_GT(at_save, held_before);
        const std::shared_ptr<egl_snapshot> saved = lw.w.disp->save_graphics();
        ASSERT_NE(saved, nullptr);

        object.change(lw, made);
        ASSERT_EQ(gl_error(lw), 0u);
        ASSERT_NE(lw.held(), at_save) << "the change holds another size";
        ASSERT_TRUE(lw.w.disp->restore_graphics(*saved));
        EXPECT_EQ(lw.held(), at_save);
        // Loaded twice, nothing is counted twice.
        ASSERT_TRUE(lw.w.disp->restore_graphics(*saved));
        EXPECT_EQ(lw.held(), at_save);

        object.remove(lw, made);
        EXPECT_EQ(gl_error(lw), 0u);
        EXPECT_EQ(lw.held(), held_before);
    }
}

// A saved state's copy holds its archives and a copy of every driver object
// it names: one more texture and buffer at the save make it larger by about
// their size.
TEST(host_memory_rows, a_graphics_copy_s_size_grows_by_the_objects_it_copies) {
    ledger_world lw;
    ASSERT_TRUE(lw.start());
    const std::shared_ptr<egl_snapshot> before = lw.w.disp->save_graphics();
    ASSERT_NE(before, nullptr);
    // The world's 64 x 64 pbuffer, colour and depth.
    EXPECT_GE(before->memory_size(), 64u * 64 * 8);

    tex_image(lw, lw.gen(gl_gen_textures), 256);
    buffer_data(lw, 0x8892, lw.gen(gl_gen_buffers), 64 * 1024);
    ASSERT_EQ(gl_error(lw), 0u);
    const std::shared_ptr<egl_snapshot> after = lw.w.disp->save_graphics();
    ASSERT_NE(after, nullptr);
    constexpr u64 copied = 256 * 256 * 4 + 64 * 1024;
    EXPECT_GE(after->memory_size(), before->memory_size() + copied);
    EXPECT_LE(after->memory_size(), before->memory_size() + copied + 4096) << "the archives are small beside them";
}

} // namespace
} // namespace tavrin::dispatch::test
