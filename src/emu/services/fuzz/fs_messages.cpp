// Messages to the file server, the loader and the POSIX server from a
// hostile client, with or without capabilities, over C:, D:, E: and a
// read-only Z: on host folders of each world's own, brought back for every
// input to what they held at its start. Nothing may come
// out of the drive folders: after every input the folders around them hold
// what they held before. On a caging OS version a client without
// capabilities (the second always, the first unless the world byte gives
// it every one) changes nothing in \sys, \resource or any private folder
// of any drive but its own: checked after each of its requests.
#include "host_drives.h"
#include "message_world.h"

#include <services/fs/fs.h>
#include <services/loader/loader.h>
#include <services/posix/posix.h>

#include <guestkit/e32.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

using namespace tavrin;

namespace {

constexpr u32 own_sid = 0x100039E3;

std::vector<u8> kit_image(u32 uid1, u32 uid2, u32 uid3) {
    guestkit::e32_content c;
    c.uid1 = uid1;
    c.uid2 = uid2;
    c.uid3 = uid3;
    c.code = {0x1E, 0xFF, 0x2F, 0xE1, 0x05, 0x00, 0xA0, 0xE3, 0xFE, 0xFF, 0xFF, 0xEA, 0, 0, 0, 0};
    c.entry = c.code_base + 4;
    c.exports = {c.code_base};
    guestkit::e32_options o;
    o.dll = uid1 != 0x1000007A;
    return guestkit::write_e32(c, o).bytes;
}

// Each world's drives, and what they held when its start was saved: its
// servers' first connections make folders on them, which a start loaded
// again expects to find.
struct world_drives {
    msg_fuzz::drives d;
    msg_fuzz::drive_image start;
    // The caged entries of the start and of the family's files.
    msg_fuzz::drive_image start_caged;
    msg_fuzz::drive_image laid_out_caged;
};
std::map<const msg_fuzz::world *, world_drives> drives_of;
// The drives of the world the input runs on.
msg_fuzz::drives *host = nullptr;
std::vector<u8> exe;
std::vector<u8> dll;
// Whether this input's OS version cages, and whether its first client has
// every capability (the second never has any).
bool caging = false;
bool first_capable = false;
// The caged folders of every drive as they stood after the last request,
// the drives they were taken on, and the drives' count of changes to caged
// paths then (see change_watch and caged_path).
msg_fuzz::drive_image seen;
const msg_fuzz::drives *seen_on = nullptr;
u64 seen_at = 0;
// The start was loaded and `enter` has not yet brought the drives to it.
bool start_loaded = false;

std::string lower(std::string s) {
    for (char &c : s) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

// Every entry of an image below \sys, \resource and \private\<SID> of C:,
// D: and E:, by lower-case path from the drive letter on.
msg_fuzz::drive_image caged_of(const msg_fuzz::drive_image &img) {
    msg_fuzz::drive_image out;
    for (const auto &[rel, bytes] : img) {
        const std::string path = lower(rel);
        const std::size_t folder = path.find('/') + 1;
        const std::size_t after = path.find('/', folder);
        const std::string first = path.substr(folder, after == std::string::npos ? std::string::npos : after - folder);
        // The private folder itself is no one's.
        if ((first == "private" && after != std::string::npos) || first == "sys" || first == "resource") {
            out[path] = bytes;
        }
    }
    return out;
}

// Whether a change at a path below the data directory ("drives/c/sys/bin")
// may change what caged_of takes: below a caged folder of a drive, a drive
// folder or the drives' folder themselves, or outside the drives.
TAVRIN_NO_COVERAGE bool caged_path(const std::string &rel) {
    std::vector<std::string> parts;
    for (std::size_t at = 0; at <= rel.size() && parts.size() < 3;) {
        const std::size_t end = std::min(rel.find('/', at), rel.size());
        parts.push_back(lower(rel.substr(at, end - at)));
        at = end + 1;
    }
    if (parts[0] != "drives" || parts.size() < 3) {
        return true;
    }
    return parts[2] == "sys" || parts[2] == "resource" || parts[2] == "private";
}

// The caged entries on the drives now: only the caged folders are read.
msg_fuzz::drive_image caged_entries() {
    return caged_of(host->image([](const std::string &top) {
        const std::string name = lower(top.substr(top.find('/') + 1));
        return name == "sys" || name == "resource" || name == "private";
    }));
}

void look_afresh() {
    start_loaded = false;
    if (seen_on == host && seen_at == host->watch.marked_changes()) {
        return;
    }
    seen = caged_entries();
    seen_on = host;
    seen_at = host->watch.marked_changes();
}

// The drives hold `caged` in their caged folders now.
void seen_now(const msg_fuzz::drive_image &caged) {
    seen = caged;
    seen_on = host;
    seen_at = host->watch.marked_changes();
    start_loaded = false;
}

// Whether a client of that SID may change the entry at `path` (as
// caged_of names it): only below its own private folder.
bool own_entry(const std::string &path, u32 sid) {
    char folder[32];
    std::snprintf(folder, sizeof(folder), "/private/%08x", sid);
    const std::string own = path.substr(1);
    return own.rfind(folder, 0) == 0 && (own.size() == std::strlen(folder) || own[std::strlen(folder)] == '/');
}

// What changed in the caged folders since the last look, each change put to
// `allowed` with its path; a change it refuses ends the run.
template <typename Allowed, typename Tell>
void check_changes(Allowed allowed, Tell tell) {
    if (const u64 at = host->watch.marked_changes(); at == seen_at) {
        return;
    } else {
        seen_at = at;
    }
    auto now = caged_entries();
    if (now == seen) {
        return;
    }
    bool failed = false;
    auto judge = [&](const std::string &path, const char *what) {
        if (!allowed(path)) {
            tell(path, what);
            failed = true;
        }
    };
    for (const auto &[path, content] : now) {
        const auto it = seen.find(path);
        if (it == seen.end() || it->second != content) {
            judge(path, it == seen.end() ? "made" : "changed");
        }
    }
    for (const auto &[path, content] : seen) {
        if (!now.count(path)) {
            judge(path, "removed");
        }
    }
    if (failed) {
        std::abort();
    }
    seen = std::move(now);
}

// After each request: what changed is the acting client's own private
// folder, unless that client has every capability.
void check_caging(msg_fuzz::world &w) {
    if (start_loaded) {
        // The drives would be judged against what stood before the load.
        std::fprintf(stderr, "message fuzzer: %s sent on a start loaded again before the world entered it\n",
                     w.last_request.c_str());
        std::abort();
    }
    if (!caging) {
        return;
    }
    const bool capable = w.actor == 0 && first_capable;
    const u32 sid = w.actor == 0 ? own_sid : msg_fuzz::world::other_sid;
    check_changes([&](const std::string &path) { return capable || own_entry(path, sid); },
                  [&](const std::string &path, const char *what) {
                      std::fprintf(stderr, "message fuzzer: client %u (SID 0x%08x, caged) %s %s by or after %s\n",
                                   w.actor, sid, what, path.c_str(), w.last_request.c_str());
                  });
}

// When the servers are gone or their sessions closed (a reset, the input's
// end): what they wrote on the way out is one of the clients' own folders,
// unless the first client could write anywhere (no one can be told apart
// then).
void check_after_servers(const char *when) {
    // After the start's load, the drives are the load's doing until
    // `enter` looks again.
    if (!caging || first_capable || start_loaded) {
        return;
    }
    check_changes([](const std::string &path) { return own_entry(path, own_sid) || own_entry(path, msg_fuzz::world::other_sid); },
                  [when](const std::string &path, const char *what) {
                      std::fprintf(stderr, "message fuzzer: %s %s when the sessions or servers went (%s)\n", path.c_str(), what, when);
                  });
}

msg_fuzz::family fs_family() {
    msg_fuzz::family f;
    f.versions = {12, 5, 6, 13};
    f.prepare = [](msg_fuzz::world &w) {
        exe = kit_image(0x1000007A, 0x100039CE, 0xE0002001);
        dll = kit_image(0x10000079, 0x1000008D, 0xE00000A0);
        msg_fuzz::drives &mine = drives_of[&w].d;
        mine.marked = caged_path;
        mine.rom_files = [](const msg_fuzz::drives &d) { d.write("drives/z/xy-01/sys/bin/rom.dll", dll); };
        mine.writable_files = [](const msg_fuzz::drives &d) {
            d.write("drives/c/sys/bin/app.exe", exe);
            d.write("drives/c/sys/bin/kit.dll", dll);
            d.write("drives/c/libs/extra.dll", dll);
            d.write("drives/c/private/0badf00d/secret.txt", "another SID's");
            d.write("drives/c/private/100039e3/mine.txt", "own");
            d.write("drives/c/data/f.txt", "data");
            d.write("drives/c/data/ten.txt", "0123456789");
            d.write("drives/c/resource/apps/a.rsc", "rsc");
            d.write("drives/d/ro.txt", "read only");
            d.write("drives/e/data/e.txt", "card");
        };
        mine.prepare(w.kern.get());
    };
    f.enter = [](msg_fuzz::world &w, u8 choice) {
        if (host) {
            check_after_servers("a reset");
        }
        world_drives &mine = drives_of.at(&w);
        host = &mine.d;
        // A start being built finds the family's files; one loaded again
        // what it found and made.
        if (w.start) {
            host->bring_to(mine.start);
            seen_now(mine.start_caged);
        } else {
            host->lay_out();
            if (mine.laid_out_caged.empty()) {
                mine.laid_out_caged = caged_of(*host->laid_out);
            }
            seen_now(mine.laid_out_caged);
        }
        caging = w.version >= static_cast<int>(epocver::epoc91);
        first_capable = choice & 0x10;
        w.set_client(choice, own_sid);
    };
    f.start = [](msg_fuzz::world &w, u8) {
        w.add_server<fs_server>(&host->io);
        w.add_server<loader_server>(nullptr);
        w.add_server<posix_server>(nullptr, w.pr, guest_path::from_utf8("C:\\system\\apps\\a\\a.app"));
    };
    f.started = [](msg_fuzz::world &w) {
        world_drives &mine = drives_of.at(&w);
        mine.start = mine.d.image();
        mine.start_caged = caged_of(mine.start);
        mine.d.now_at(mine.start);
    };
    f.after_request = check_caging;
    f.before_reset = [](msg_fuzz::world &) { check_after_servers("the sessions closed"); };
    // A load takes the drives back to the save (files made since are
    // removed): the caged folders are looked at afresh from there; after
    // the start's, `enter` brings the drives to what the start held.
    f.after_load = [](msg_fuzz::world &w) {
        if (w.saved) {
            look_afresh();
        } else {
            start_loaded = true;
        }
    };
    return f;
}

const msg_fuzz::family family = fs_family();

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    msg_fuzz::run_input(family, data, size);
    msg_fuzz::end_on_drives(*host);
    check_after_servers("the input's end");
    return 0;
}
