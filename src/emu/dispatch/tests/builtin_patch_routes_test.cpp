// The built-in patch maps (src/patch) read against the phone libraries'
// frozen export lists (.def files): on every version, each route of the
// section that version reads leads from an export of the phone's library to
// the export of the patch library that version chooses, and both are the
// same function. The two sides are compared by mangled name: the phone's
// export by the list of its ABI (the old one before 9, EABI after), the patch
// library's by the list its ordinals are numbered after. The lists are not
// part of the repository; without them the test skips.
#include <common/buffer.h>
#include <common/epocver.h>
#include <common/ini.h>
#include <common/path.h>
#include <guestkit/elf.h>
#include <loader/e32img.h>

#include <gtest/gtest.h>

#include <cxxabi.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tavrin::dispatch::test {
namespace {

namespace fs = std::filesystem;

// How a patch library's ordinals are numbered: from `first` on, its export
// first + n - 1 stands for export n of `library` as the list of `abi`
// numbers it.
struct numbering {
    const char *dll;
    u32 first;
    const char *library;
    const char *abi;
};

const numbering numberings[] = {
    {"audiooutputrouting_general.dll", 1, "audiooutputrouting", "eabi"},
    {"ecam_general.dll", 1, "ecam", "eabi"},
    {"mediaclientaudio_general.dll", 1, "mediaclientaudio", "eabi"},
    {"mediaclientaudiostream_general.dll", 1, "mediaclientaudiostream", "eabi"},
    {"mediaclientaudiostream_general.dll", 22, "mediaclientaudioinputstream", "eabi"},
    {"mediaclientvideo_v100.dll", 1, "mediaclientvideo", "eabi"},
    {"scdv_general.dll", 1, "scdv", "eabi"},
    {"goommonitor_general.dll", 1, "goommonitor", "eabi"},
    {"vibractrl_v81a.dll", 1, "vibractrl", "bmarm"},
};

// One slot of a frozen list; an absent one keeps the name it once had.
struct def_entry {
    std::string name;
    bool absent = false;
};

// One .def file: its slots by ordinal, from 1.
using def_list = std::vector<def_entry>;

std::optional<def_list> read_def(const fs::path &file) {
    std::ifstream in(file);
    if (!in) {
        return std::nullopt;
    }
    def_list out;
    std::string line;
    while (std::getline(in, line)) {
        const std::string code = line.substr(0, line.find(';'));
        std::istringstream words(code);
        std::string name, at;
        u32 ordinal = 0;
        if (!(words >> name >> at) || at != "@" || !(words >> ordinal) || ordinal == 0) {
            continue;
        }
        def_entry e{name, false};
        for (std::string flag; words >> flag;) {
            e.absent = e.absent || flag == "ABSENT";
        }
        if (out.size() < ordinal) {
            out.resize(ordinal);
        }
        out[ordinal - 1] = e;
    }
    return out;
}

const fs::path defs_dir = TAVRIN_SYMBIAN_DEFS_DIR;

// Every list of a library for an ABI (the video client has one per build
// variant, numbered alike), by file name.
const std::map<std::string, def_list> &lists_of(const std::string &library, const std::string &abi) {
    static std::map<std::string, std::map<std::string, def_list>> cache;
    const std::string key = library + "/" + abi;
    auto found = cache.find(key);
    if (found != cache.end()) {
        return found->second;
    }
    std::map<std::string, def_list> lists;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(defs_dir / library / abi, ec)) {
        if (auto list = read_def(e.path())) {
            lists[e.path().filename().string()] = std::move(*list);
        }
    }
    return cache[key] = std::move(lists);
}

// What the lists of a library say of one ordinal: the names its variants
// give it where it is present, and, where none has it, the names of its
// absent slots; empty beyond every list.
struct slot {
    std::set<std::string> names;
    bool absent = false;
};

slot slot_of(const std::map<std::string, def_list> &lists, u32 ordinal) {
    slot present, absent;
    absent.absent = true;
    for (const auto &[file, list] : lists) {
        if (ordinal == 0 || ordinal > list.size() || list[ordinal - 1].name.empty()) {
            continue;
        }
        const def_entry &e = list[ordinal - 1];
        (e.absent ? absent : present).names.insert(e.name);
    }
    return present.names.empty() ? absent : present;
}

std::string readable(const std::string &mangled) {
    int status = 0;
    std::unique_ptr<char, void (*)(void *)> out(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                std::free);
    return status == 0 && out ? mangled + " (" + out.get() + ")" : mangled;
}

std::string readable(const slot &s) {
    if (s.names.empty()) {
        return "nothing (beyond the list)";
    }
    std::string out = s.absent ? "the absent slot of " : "";
    for (const std::string &n : s.names) {
        out += (&n == &*s.names.begin() ? "" : " or ") + readable(n);
    }
    return out;
}

// A built patch library: the symbols of its export table, by ordinal from 1.
struct patch_library {
    bool read = false;
    std::vector<std::set<std::string>> exports;
};

const patch_library &library_of(const std::string &dll) {
    static std::map<std::string, patch_library> cache;
    auto found = cache.find(dll);
    if (found != cache.end()) {
        return found->second;
    }
    patch_library lib;
    const fs::path dir = TAVRIN_PATCH_DIR;
    common::ro_std_file_stream in(host_path((dir / dll).string()));
    const auto image = loader::parse_e32img(&in, false);
    const fs::path elf_file = dir / (fs::path(dll).stem().string() + ".elf");
    if (image && fs::exists(elf_file)) {
        const guestkit::elf_program elf = guestkit::read_elf(elf_file.string());
        // The first generation's table holds offsets into the code.
        const u32 base = image->epoc_ver == epocver::epoc6 ? image->header.code_base : 0;
        for (u32 e : image->exports) {
            std::set<std::string> names;
            for (const auto &[name, value] : elf.symbols) {
                if (value == e + base && name.rfind("tp_", 0) == 0) {
                    names.insert(name);
                }
            }
            lib.exports.push_back(std::move(names));
        }
        lib.read = true;
    }
    return cache[dll] = std::move(lib);
}

const numbering *numbering_of(const std::string &dll, u32 ordinal) {
    const numbering *best = nullptr;
    for (const numbering &n : numberings) {
        if (dll == n.dll && ordinal >= n.first && (!best || n.first > best->first)) {
            best = &n;
        }
    }
    return best;
}

// What the library manager does of the patch folder: the library a map's
// base name gives on a version, if any.
std::optional<std::string> chosen_dll(const std::string &base, int ver) {
    static const std::map<int, const char *> suffixes = {{2, "v6"},     {3, "v6"},     {5, "v80"},   {6, "v81a"},
                                                         {8, "v81b"},   {9, "v91"},    {10, "v93fp1"}, {11, "v93fp2"},
                                                         {12, "v94"},   {13, "v95"},   {14, "v100"}};
    const fs::path dir = TAVRIN_PATCH_DIR;
    for (int i = ver; i <= (ver <= 6 ? 6 : 14); i++) {
        const auto s = suffixes.find(i);
        const std::string name = base + "_" + (s == suffixes.end() ? "" : s->second) + ".dll";
        if (fs::exists(dir / name)) {
            return name;
        }
    }
    if (ver > 6 && fs::exists(dir / (base + "_general.dll"))) {
        return base + "_general.dll";
    }
    return std::nullopt;
}

common::ini_section *section_of(common::ini_file &ini, const char *name) {
    auto node = name ? ini.find(name) : nullptr;
    return node ? node->get_as<common::ini_section>() : nullptr;
}

std::vector<std::string> built_maps() {
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(TAVRIN_PATCH_DIR)) {
        if (e.path().extension() == ".map") {
            out.push_back(e.path().filename().string());
        }
    }
    return out;
}

const int versions[] = {1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14};

bool lists_present() { return fs::is_directory(defs_dir); }

TEST(builtin_patch_routes, every_route_of_every_version_leads_to_the_same_function_by_name) {
    if (!lists_present()) {
        GTEST_SKIP() << "the phone libraries' export lists are not at " << defs_dir;
    }
    const std::vector<std::string> maps = built_maps();
    ASSERT_FALSE(maps.empty()) << "no maps in " << TAVRIN_PATCH_DIR;
    // One line per wrong route (a route of "shared" is met on every version).
    std::set<std::string> faults;
    std::size_t checked = 0;
    for (const std::string &map : maps) {
        common::ini_file ini;
        ASSERT_NE(ini.load(host_path((fs::path(TAVRIN_PATCH_DIR) / map).string())), -1) << map;
        const std::string target = map.substr(0, map.size() - 4);
        const std::string library = target.substr(0, target.find('.'));
        std::vector<std::string> source(1);
        if (ini.get("source", source) < 1) {
            source[0] = library;
        }
        common::ini_section *req = section_of(ini, "requirements");
        if (req && req->find("replace")) {
            continue;
        }
        std::set<std::string> used;
        for (int ver : versions) {
            if (req && req->find("host-tls") && ver < 10) {
                continue;
            }
            const char *ver_name = epocver_to_string(static_cast<epocver>(ver));
            const auto dll = chosen_dll(source[0], ver);
            if (!dll) {
                continue;
            }
            const char *abi = ver <= 6 ? "bmarm" : "eabi";
            for (const char *name : {"shared", ver_name}) {
                common::ini_section *sec = section_of(ini, name);
                if (!sec || sec->children().empty()) {
                    continue;
                }
                used.insert(name);
                const auto &phone = lists_of(library, abi);
                const std::string where = map + " [" + name + "] on " + ver_name + " through " + *dll;
                if (phone.empty()) {
                    faults.insert(where + ": no " + abi + " list of " + library + " names its exports");
                    continue;
                }
                const patch_library &patch = library_of(*dll);
                if (!patch.read) {
                    faults.insert(where + ": the patch library or its ELF is not built");
                    continue;
                }
                for (const auto &line : sec->children()) {
                    auto *pair = line->get_as<common::ini_pair>();
                    ASSERT_TRUE(pair && pair->get_value_count() == 1) << where;
                    const u32 a = pair->key_as<u32>();
                    const u32 b = pair->values()[0]->get_as<common::ini_value>()->get_as_native<u32>();
                    const std::string route = where + ": " + std::to_string(a) + " " + std::to_string(b) + ": ";
                    checked++;
                    const slot from = slot_of(phone, b);
                    const numbering *n = numbering_of(*dll, a);
                    if (!n || n->abi != std::string(abi)) {
                        faults.insert(route + "no " + abi + " numbering of " + *dll + " holds export " +
                                      std::to_string(a));
                        continue;
                    }
                    const slot to = slot_of(lists_of(n->library, n->abi), a - n->first + 1);
                    if (from.names.empty() || from.names.size() > 1 || from.names != to.names ||
                        from.absent != to.absent) {
                        faults.insert(route + "leads " + readable(from) + " to " + readable(to));
                        continue;
                    }
                    if (a > patch.exports.size()) {
                        faults.insert(route + *dll + " has only " + std::to_string(patch.exports.size()) +
                                      " exports");
                        continue;
                    }
                    // The symbol behind the export is of the name's kind: a
                    // function never lands on a type's information or vtable,
                    // and those land on their like or, for a class the library
                    // never makes, on the stand-in that answers
                    // KErrNotSupported.
                    const std::set<std::string> &symbols = patch.exports[a - 1];
                    const std::string &fn = *from.names.begin();
                    const std::string kind = fn.rfind("_ZTI", 0) == 0   ? "type_info"
                                             : fn.rfind("_ZTV", 0) == 0 ? "vtable"
                                                                        : "";
                    bool fits = !symbols.empty();
                    for (const std::string &s : symbols) {
                        const bool data = s.find("type_info") != std::string::npos ||
                                          s.find("vtable") != std::string::npos;
                        fits = fits && (kind.empty() ? !data : s.find(kind) != std::string::npos || s == "tp_unused");
                    }
                    if (!fits) {
                        std::string list;
                        for (const std::string &s : symbols) {
                            list += " " + s;
                        }
                        faults.insert(route + readable(fn) + " lands on" + (list.empty() ? " no symbol" : list));
                    }
                }
            }
        }
        // A section no version reads is a table nothing checks.
        for (const auto &child : ini.children()) {
            auto *sec = child->get_as<common::ini_section>();
            if (sec && std::string(sec->name()) != "requirements" && !used.count(sec->name())) {
                faults.insert(map + " [" + sec->name() + "]: no version reads it with a patch library");
            }
        }
    }
    for (const std::string &f : faults) {
        ADD_FAILURE() << f;
    }
    EXPECT_GT(checked, 0u);
}

// The numberings above hold each patch library's whole export table, with no
// gap or overlap, and agree with the lists' lengths.
TEST(builtin_patch_routes, each_patch_library_is_numbered_over_its_whole_export_table) {
    if (!lists_present()) {
        GTEST_SKIP() << "the phone libraries' export lists are not at " << defs_dir;
    }
    std::map<std::string, u32> next;
    for (const numbering &n : numberings) {
        SCOPED_TRACE(std::string(n.dll) + " from " + std::to_string(n.first));
        const auto &lists = lists_of(n.library, n.abi);
        ASSERT_FALSE(lists.empty()) << "no " << n.abi << " list of " << n.library;
        std::size_t length = 0;
        for (const auto &[file, list] : lists) {
            EXPECT_TRUE(length == 0 || length == list.size()) << file << " numbers otherwise";
            length = list.size();
        }
        u32 &at = next.try_emplace(n.dll, 1).first->second;
        EXPECT_EQ(n.first, at);
        at = n.first + static_cast<u32>(length);
    }
    for (const auto &[dll, end] : next) {
        const patch_library &lib = library_of(dll);
        ASSERT_TRUE(lib.read) << dll << " is not built";
        EXPECT_EQ(lib.exports.size(), end - 1) << dll;
        for (std::size_t i = 0; i < lib.exports.size(); i++) {
            EXPECT_FALSE(lib.exports[i].empty()) << dll << " export " << i + 1 << " has no symbol";
        }
    }
}

} // namespace
} // namespace tavrin::dispatch::test
