// Settings: central repositories, window server settings, time zones and the feature registry.
#include "readers.h"

#include <common/epocver.h>
#include <common/ini.h>
#include <services/centralrepo/ini.h>
#include <services/centralrepo/repo.h>
#include <services/featmgr/featmgr.h>
#include <services/timezone/timezone.h>
#include <services/window/config.h>

namespace tavrin::guestkit::readers {

namespace {

// What both repository kinds show of the repository read.
void write_repo_fields(json_writer &j, const central_repo &repo) {
    // Each UID is written twice, as a number and as a _hex string, so 0x10 gives 16 and
    // "0x00000010".
    j.uid("repository_uid", repo.uid);
    j.uid("owner_uid", repo.owner_uid);
    j.key("version").number(repo.version);
    j.key("protected").number(repo.is_protected);
    j.key("settings").number(static_cast<s64>(repo.entries.size()));
    // One counter for each value of the two low type bits. The mask keeps the index inside the
    // array whatever the type holds. Slot 0 is counted but not written, so the three counts below
    // can add up to less than "settings".
    s64 by_type[4] = {};
    for (const auto &e : repo.entries) {
        by_type[static_cast<int>(e.data.type) & 3]++;
    }
    j.key("settings_by_type").open('{');
    j.key("integer").number(by_type[1]).key("real").number(by_type[2]).key("string").number(by_type[3]);
    j.close('}');
    j.key("default_meta").number(repo.default_meta);
    j.key("meta_ranges").number(static_cast<s64>(repo.meta_ranges.size()));
    j.key("policies").number(static_cast<s64>(repo.access_policies_a.size() + repo.access_policies_b.size()));
}

// The UID a repository text is named after: the file's stem in hexadecimal,
// or the hexadecimal part after its last "_" (fixture names carry a
// prefix); 0 when neither is.
u32 repository_uid_from_name(const std::string &name) {
    // Folder and last extension are dropped first: "repos/10AB.txt" leaves "10AB".
    std::string stem = std::filesystem::path(name).stem().string();
    const auto is_uid = [](const std::string &s) {
        // One to eight hex digits fit in 32 bits, so the std::stoul below can neither throw nor
        // lose bits in the cast. The lambda takes unsigned char because std::isxdigit is undefined
        // for negative values.
        return !s.empty() && s.size() <= 8 &&
               std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c); });
    };
    // The underscore in "sample_10AB" fails the test, so the part after it, "10AB", is tried
    // instead. A stem without an underscore becomes empty, which the last test turns into 0.
    if (!is_uid(stem)) {
        const auto cut = stem.rfind('_');
        stem = cut == std::string::npos ? std::string() : stem.substr(cut + 1);
    }
    return is_uid(stem) ? static_cast<u32>(std::stoul(stem, nullptr, 16)) : 0;
}

// "VER" or "VER:WxH": the OS version by its exact name and the screen size
// the defaults fall back to.
std::optional<epoc::config::wsini_device> wsini_device_of(const std::string &choice) {
    epoc::config::wsini_device dev;
    // Without a colon find gives npos, and substr then takes the whole choice as the version.
    const std::string ver = choice.substr(0, choice.find(':'));
    dev.ver = string_to_epocver(ver.c_str());
    const char *name = epocver_to_string(dev.ver);
    // The name is converted to a version and back, and must come out unchanged, so a name the
    // conversion does not know exactly is turned down. "epoc93" is exempt from this comparison.
    if (ver != "epoc93" && (!name || ver != name)) {
        return std::nullopt;
    }
    // The choice is longer than the version only when a colon follows it; otherwise default_size
    // keeps the value the struct starts with.
    if (choice.size() > ver.size()) {
        unsigned w = 0, h = 0;
        char end = 0;
        // The extra %c catches trailing text: "360x640" converts two items and passes, "360x640px"
        // converts three and is refused. An empty size after the colon converts none. The upper
        // bound also makes the casts to s32 below lossless.
        if (std::sscanf(choice.c_str() + ver.size() + 1, "%ux%u%c", &w, &h, &end) != 2 || !w || !h || w > 65535 ||
            h > 65535) {
            return std::nullopt;
        }
        dev.default_size = vec2(static_cast<s32>(w), static_cast<s32>(h));
    }
    return dev;
}

void write_zone(json_writer &j, const epoc::tz::zone_entry &zone) {
    j.key("id").number(zone.id).key("name").latin1(zone.name);
}

} // namespace

// Twelve bytes hold the three leading words; the middle one is not compared.
bool looks_cre(const std::vector<u8> &b) {
    return b.size() >= 12 && le32(b, 0) == cre_uid1 && le32(b, 8) == cre_uid3;
}

// A repository text: after a byte-order mark, blank and "#" comment lines,
// the first word is "cenrep" in any case.
bool looks_cenrep(const std::vector<u8> &b) {
    std::string text;
    if (b.size() >= 2 && ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF))) {
        const bool little = b[0] == 0xFF;
        // Only the first 4096 characters are looked at, and an odd last byte is ignored.
        // Characters above 127 become '?', which is neither a space nor a letter of the keyword,
        // so they end the skipping below and cannot match.
        for (std::size_t i = 2; i + 1 < b.size() && text.size() < 4096; i += 2) {
            const u16 c = little ? static_cast<u16>(b[i] | (b[i + 1] << 8)) : static_cast<u16>((b[i] << 8) | b[i + 1]);
            text.push_back(c > 127 ? '?' : static_cast<char>(c));
        }
    } else {
        text.assign(b.begin(), b.begin() + static_cast<long>(std::min<std::size_t>(b.size(), 4096)));
    }
    std::size_t at = 0;
    // Stops at the first character that is neither white space (9 to 13 are tab to carriage
    // return) nor part of a "#" comment. A comment without a line end runs to the end of the text.
    while (at < text.size()) {
        const char c = text[at];
        if (c == '#') {
            at = text.find('\n', at);
            at = at == std::string::npos ? text.size() : at + 1;
        } else if ((c >= 9 && c <= 13) || c == ' ') {
            at++;
        } else {
            break;
        }
    }
    // Seven characters are the keyword and the one after it, so "cenrep" at the end of the text or
    // before a line break matches, while "cenrepx" does not. When everything was skipped, at
    // equals the size, and substr gives an empty word.
    std::string word = text.substr(at, 7);
    std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
    return word.rfind("cenrep", 0) == 0 && (word.size() == 6 || std::isspace(static_cast<unsigned char>(word[6])));
}

inspection inspect_cre(const std::vector<u8> &bytes) {
    central_repo repo;
    // Any code but 0 is a refusal, and the code is passed on in the message; repo is written out
    // only after a 0.
    const int code = read_cre(bytes, repo);
    if (code != 0) {
        return refused("cre", "the .cre reader refused the file (code " + std::to_string(code) + ")");
    }
    json_writer j;
    j.open('{').key("kind").text("cre");
    write_repo_fields(j, repo);
    j.close('}');
    return {0, j.str()};
}

// The parser reads a host file, so the bytes go to a temporary folder of
// their own first.
inspection inspect_cenrep(const std::vector<u8> &bytes, const std::string &name) {
    // Must exist before the parser runs, since a refusal below takes its message from the error
    // lines captured here.
    test::log_capture log;
    central_repo repo;
    // The UID comes from the file name the caller gives, as the copy in the scratch folder has a
    // fixed name.
    repo.uid = repository_uid_from_name(name);
    bool accepted = false;
    // Kept outside the block because the path is still needed to edit the message after the folder
    // is gone.
    std::string file;
    {
        const scratch_folder folder;
        const auto written = folder.write("repository.txt", bytes);
        if (!written) {
            return refused("cenrep", "no temporary folder for the text");
        }
        file = *written;
        // The parse has to stay inside this block: the folder's destructor deletes the copy at its
        // end.
        accepted = parse_new_centrep_ini(host_path(file), repo);
    }
    if (!accepted) {
        // The parser names the file it read; the copy's name means nothing
        // outside.
        std::string message = last_error(log, "the text parser refused the file");
        // The first mention of the scratch path gives way to the caller's name, or to "the file"
        // when that is empty. A message without the path stays as it is.
        const auto at = message.find(file);
        if (at != std::string::npos) {
            message.replace(at, file.size(), name.empty() ? std::string("the file") : name);
        }
        return refused("cenrep", message);
    }
    json_writer j;
    j.open('{').key("kind").text("cenrep");
    write_repo_fields(j, repo);
    j.close('}');
    return {0, j.str()};
}

// No magic: an index list that states zones and reads whole, and a default
// zone that reads.
bool looks_tzdb(const std::vector<u8> &b) {
    std::string why;
    // Runs the full listing, as there are no leading bytes to compare. A list that states 400
    // zones but yields 399 is not taken for a time zone database, nor is one that states none.
    const auto listing = epoc::tz::list_guest_zones(b, why);
    return listing && listing->default_zone && listing->stated_zones != 0 &&
           listing->zones.size() == listing->stated_zones;
}

inspection inspect_tzdb(const std::vector<u8> &bytes) {
    std::string why;
    // Less strict than the detector: a listing without a default zone, or with fewer zones than
    // stated, is still shown.
    const auto listing = epoc::tz::list_guest_zones(bytes, why);
    if (!listing) {
        return refused("tzdb", why);
    }
    json_writer j;
    j.open('{').key("kind").text("tzdb").key("default");
    if (listing->default_zone) {
        j.open('{');
        write_zone(j, *listing->default_zone);
        j.close('}');
    } else {
        j.null();
    }
    // The counts the data states stand beside the lists actually read, so a reader of the JSON can
    // spot a difference.
    j.key("stated_zones").number(listing->stated_zones).key("stated_links").number(listing->stated_links);
    j.key("zones").open('[');
    for (const auto &zone : listing->zones) {
        j.open('{');
        write_zone(j, zone);
        j.close('}');
    }
    j.close(']').key("links").open('[');
    for (const auto &link : listing->links) {
        // A link is one flat object: its alias, then the id and name of the zone it leads to.
        j.open('{').key("alias").latin1(link.alias);
        write_zone(j, link.zone);
        j.close('}');
    }
    j.close(']').close('}');
    return {0, j.str()};
}

// The ROM's feature registration file: "feat", then the entry and range
// counts the reader checks against the bytes.
bool looks_featreg(const std::vector<u8> &b) { return b.size() >= 4 && le32(b, 0) == 0x74616566; }

inspection inspect_featreg(const std::vector<u8> &bytes) {
    service::feature_registry registry;
    // Nothing is written before the parser has accepted the bytes; the two stated counts below are
    // then taken straight from the header at offsets 8 and 12.
    if (!service::parse_featreg(bytes.data(), bytes.size(), registry)) {
        return refused("featreg", "the feature registry reader refused the file");
    }
    json_writer j;
    j.open('{').key("kind").text("featreg");
    j.key("stated_entries").number(le32(bytes, 8)).key("stated_ranges").number(le32(bytes, 12));
    // The same list is walked twice in the same order, so entry n of "supported" and entry n of
    // "supported_hex" are the same UID.
    j.key("supported").open('[');
    for (const u32 uid : registry.supported) {
        j.number(uid);
    }
    j.close(']').key("supported_hex").open('[');
    for (const u32 uid : registry.supported) {
        j.text(json_writer::hex(uid));
    }
    j.close(']').key("ranges").open('[');
    for (const auto &[low, high] : registry.ranges) {
        // Each range gives four keys: low, low_hex, high and high_hex.
        j.open('{').uid("low", low).uid("high", high).close('}');
    }
    j.close(']').close('}');
    return {0, j.str()};
}

} // namespace tavrin::guestkit::readers

namespace tavrin::guestkit {

using namespace readers;

// The INI reader takes a host file, so the bytes go to a temporary folder
// of their own first.
inspection inspect_wsini(const std::vector<u8> &bytes, const std::string &device) {
    // The device is checked before any file work. A bad choice answers through unknown, with code
    // 2 and a null kind, while a text that does not load answers code 1 and kind "wsini".
    const std::optional<epoc::config::wsini_device> dev = wsini_device_of(device);
    if (!dev) {
        return unknown("no device '" + device + "': give an OS version name, optionally with :WIDTHxHEIGHT");
    }
    test::log_capture log;
    common::ini_file ini;
    // Starts as a failure, so only a load that returns 0 gets past the check below.
    int code = -1;
    {
        const scratch_folder folder;
        const auto file = folder.write("wsini.ini", bytes);
        if (!file) {
            return refused("wsini", "no temporary folder for the text");
        }
        code = ini.load(host_path(*file), true);
    }
    if (code != 0) {
        return refused("wsini", "Loading wsini file broke with code " + std::to_string(code));
    }
    // The scratch file is already deleted here; parsing works from the loaded ini, with the device
    // giving the version and the fallback screen size.
    const epoc::config::wsini parsed = epoc::config::parse_wsini(ini, *dev);
    json_writer j;
    j.open('{').key("kind").text("wsini");
    j.key("device").open('{');
    j.key("version").text(epocver_to_string(dev->ver));
    j.key("default_width").number(dev->default_size.x).key("default_height").number(dev->default_size.y);
    j.close('}');
    j.key("no_redraw_storing").boolean(parsed.no_redraw_storing);
    j.key("screens").open('[');
    // Each screen is an object with two arrays of its own, modes and hardware states; an empty
    // array is still written.
    for (const auto &scr : parsed.screens) {
        j.open('{').key("number").number(scr.screen_number);
        j.key("auto_clear").boolean(scr.auto_clear);
        j.key("flicker_free_redraw").boolean(scr.flicker_free_redraw);
        j.key("blt_offscreen_bitmap").boolean(scr.blt_offscreen_bitmap);
        j.key("modes").open('[');
        for (const auto &m : scr.modes) {
            j.open('{').key("mode").number(m.mode_number);
            j.key("width").number(m.size.x).key("height").number(m.size.y);
            j.key("rotation").number(m.rotation);
            j.key("style").text(m.style);
            j.key("display_mode").text(epoc::display_mode_to_string(m.display_mode));
            j.key("fb_display_mode").text(epoc::display_mode_to_string(m.fb_display_mode));
            // Modes marked invalid are listed too, and this flag is what tells them apart.
            j.key("valid").boolean(m.valid);
            j.close('}');
        }
        j.close(']');
        j.key("hardware_states").open('[');
        for (const auto &s : scr.hardware_states) {
            j.open('{').key("state").number(s.state_number);
            j.key("screen_mode").number(s.screen_mode).key("alt_screen_mode").number(s.alt_screen_mode);
            j.close('}');
        }
        j.close(']');
        j.close('}');
    }
    j.close(']');
    j.close('}');
    return {0, j.str()};
}

} // namespace tavrin::guestkit
