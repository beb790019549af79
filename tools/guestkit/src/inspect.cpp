// The inspector's dispatcher: finds a file's kind from its bytes and hands
// it to the reader of that kind (src/inspect/, one file per family). It
// never writes; refusals carry the reader's last error line, taken from a
// log capture of its own. Runs on the tool's one thread.
#include "inspect/readers.h"

#include <functional>
#include <map>
#include <string>

namespace tavrin::guestkit {

using namespace readers;

namespace {

// Readers of one file; `folder` is the file's own, for kinds that name
// files beside it.
using inspector = std::function<inspection(const std::vector<u8> &, const std::string &folder)>;

template <inspection (*read)(const std::vector<u8> &)>
inspection bytes_only(const std::vector<u8> &bytes, const std::string &) {
    return read(bytes);
}

const std::map<std::string, inspector> &inspectors() {
    static const std::map<std::string, inspector> table = {{"e32", bytes_only<inspect_e32>},
        {"rom", bytes_only<inspect_rom>}, {"rsc", bytes_only<inspect_rsc>}, {"aif", bytes_only<inspect_aif>},
        {"fat", bytes_only<inspect_fat>}, {"fpsx", bytes_only<inspect_fpsx>}, {"rofs", bytes_only<inspect_rofs>},
        {"rpkg", bytes_only<inspect_rpkg>}, {"vpl", inspect_vpl}, {"cre", bytes_only<inspect_cre>},
        {"mbm", bytes_only<inspect_mbm>},
        {"gdr", bytes_only<inspect_gdr>}, {"mif", bytes_only<inspect_mif>},
        {"svgb", bytes_only<inspect_svgb>},
        {"nvg", bytes_only<inspect_nvg>},
        {"tzdb", bytes_only<inspect_tzdb>},
        {"featreg", bytes_only<inspect_featreg>},
        {"skn", bytes_only<inspect_skn>},
        {"sis", bytes_only<inspect_sis>},
        {"ttf", bytes_only<inspect_ttf>},
        {"sf2", bytes_only<inspect_sf2>},
        {"midi", bytes_only<inspect_midi>},
        {"wav", bytes_only<inspect_wav>},
        {"nokia_tone", bytes_only<inspect_nokia_tone>},
        {"smart_tone", bytes_only<inspect_smart_tone>},
        {"wsini", [](const std::vector<u8> &b, const std::string &) { return inspect_wsini(b, default_wsini_device); }},
        // The text's UID comes from its name, which inspect_bytes passes.
        {"cenrep", [](const std::vector<u8> &b, const std::string &) { return inspect_cenrep(b, {}); }}};
    return table;
}

} // namespace

std::vector<std::string> inspect_kinds() {
    std::vector<std::string> kinds;
    for (const auto &[kind, read] : inspectors()) {
        kinds.push_back(kind);
    }
    return kinds;
}

std::string detect_kind(const std::vector<u8> &bytes) {
    if (looks_e32(bytes)) {
        return "e32";
    }
    if (looks_uid_rsc(bytes)) {
        return "rsc";
    }
    if (looks_aif(bytes)) {
        return "aif";
    }
    if (looks_sis(bytes)) {
        return "sis";
    }
    if (looks_rofs(bytes)) {
        return "rofs";
    }
    if (looks_rpkg(bytes)) {
        return "rpkg";
    }
    if (looks_fat(bytes)) {
        return "fat";
    }
    if (looks_vpl(bytes)) {
        return "vpl";
    }
    if (looks_cre(bytes)) {
        return "cre";
    }
    if (looks_mbm(bytes)) {
        return "mbm";
    }
    if (looks_gdr(bytes)) {
        return "gdr";
    }
    if (looks_mif(bytes)) {
        return "mif";
    }
    if (looks_svgb(bytes)) {
        return "svgb";
    }
    if (looks_nvg(bytes)) {
        return "nvg";
    }
    if (looks_cenrep(bytes)) {
        return "cenrep";
    }
    if (looks_featreg(bytes)) {
        return "featreg";
    }
    if (looks_skn(bytes)) {
        return "skn";
    }
    if (looks_ttf(bytes)) {
        return "ttf";
    }
    if (looks_sf2(bytes)) {
        return "sf2";
    }
    if (looks_midi(bytes)) {
        return "midi";
    }
    if (looks_wav(bytes)) {
        return "wav";
    }
    // Before the ROM test: a head's tables can pass for a ROM header.
    if (looks_fpsx(bytes)) {
        return "fpsx";
    }
    if (looks_rom(bytes)) {
        return "rom";
    }
    if (looks_calypso(bytes) || looks_plain_legacy(bytes)) {
        return "rsc";
    }
    // Last: with no magic, only tables that read whole name it.
    if (looks_tzdb(bytes)) {
        return "tzdb";
    }
    return {};
}

inspection inspect_bytes(const std::vector<u8> &bytes, const std::string &kind, const std::string &folder,
    const std::string &name) {
    const std::string k = kind.empty() ? detect_kind(bytes) : kind;
    if (k.empty()) {
        return unknown("no kind known for these bytes");
    }
    const auto it = inspectors().find(k);
    if (it == inspectors().end()) {
        return unknown("no reader for kind '" + k + "'");
    }
    try {
        if (k == "cenrep") {
            return inspect_cenrep(bytes, name);
        }
        return it->second(bytes, folder);
    } catch (const std::exception &e) {
        // A reader that throws (out of memory) has refused the file too.
        return refused(k, e.what());
    }
}

} // namespace tavrin::guestkit