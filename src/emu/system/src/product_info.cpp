// Runs on the caller's thread; the two tables are function statics, so their
// one-time construction is thread-safe and nothing else is shared.

#include <system/product_info.h>

#include <utils/device.h>

#include <common/fileutils.h>
#include <common/ini.h>
#include <common/log.h>
#include <common/pystr.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <string_view>

namespace tavrin::loader {

namespace {

// The three markers are tested for existence only and never opened. They are guest paths relative
// to the dump's root and go through resolve_guest.
constexpr std::u16string_view uiq21_marker = u"system\\install\\uiq21platform.sis";
constexpr std::u16string_view uiq30_marker = u"system\\install\\uiq30platform.sis";
constexpr std::u16string_view p90x_marker = u"system\\install\\sonyericssonp90xplatform.sis";
constexpr std::u16string_view install_folder = u"system\\install";

struct device_name {
    const char *manufacturer;
    const char *firmware_code;
    const char *model;
};

// Keyed by the value determine_rpkg_machine_uid reads from the dump.
const std::map<u32, device_name> &machine_uid_products() {
    static const std::map<u32, device_name> table = {
        {0x101F408B, {"Sony Ericsson", "P800", "Sony Ericsson P800"}},
        {0x101FB2AE, {"Sony Ericsson", "P900", "Sony Ericsson P900"}},
    };
    return table;
}

// Stands in when the machine UID is not in the table, which includes the 0 returned for a UID that
// could not be read.
constexpr device_name other_p90x = {"Sony Ericsson", "P90x", "Sony Ericsson P90x"};

bool exists_in(const host_path &folder, std::u16string_view guest) {
    return common::exists(folder.resolve_guest(guest));
}

// Tests plain ASCII on an unsigned value, so neither the locale nor the sign of char affects bytes
// cut out of a packed number.
bool is_ascii_letter(u32 c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_ascii_digit(u32 c) {
    return c >= '0' && c <= '9';
}

// The value of a pair's first value, when the pair is there and has one.
const common::ini_value *first_value(common::ini_section &section, const char *key) {
    const common::ini_node_ptr node = section.find(key);
    if (!node || node->get_node_type() != common::ini_node_type::pair) {
        return nullptr;
    }
    auto *pair = node->get_as<common::ini_pair>();
    if (!pair || pair->values().empty()) {
        return nullptr;
    }
    // The value belongs to the section, so the pointer must not outlive it.
    return pair->values().front()->get_as<common::ini_value>();
}

// The names of the folder's entries that match the wildcard and are not
// folders; the flag tells whether the folder could be listed at all.
std::vector<std::string> list_files(const host_path &dir, const std::string &filter, bool &listed) {
    std::vector<std::string> names;
    listed = false;
    auto it = common::make_directory_iterator(dir, filter);
    // An iterator with no match is already invalid, so the folder decides.
    listed = it && common::is_dir(dir);
    // A folder that exists but has no match returns an empty list with listed still true. The
    // Series 60 scan depends on this to go on to its Series 80 markers.
    if (!listed || !it->is_valid()) {
        return names;
    }
    it->detail = true;
    common::dir_entry entry;
    while (it->next_entry(entry) == 0) {
        if (entry.type != common::file_type::directory) {
            names.push_back(entry.name.string());
        }
    }
    return names;
}

std::optional<epocver> version_of_series60(int major, int minor) {
    switch (major) {
    case 0:
        return epocver::epocu6;
    case 1:
        return epocver::epoc6;
    case 2:
        if (minor <= 5) {
            return epocver::epoc7;
        }
        if (minor <= 7) {
            return epocver::epoc80;
        }
        return minor == 8 ? epocver::epoc81a : epocver::epoc81b;
    case 3:
        if (minor == 0) {
            return epocver::epoc91;
        }
        return minor == 1 ? epocver::epoc93fp1 : epocver::epoc93fp2;
    case 5:
        if (minor == 0) {
            return epocver::epoc94;
        }
        return minor >= 3 ? epocver::epoc100 : epocver::epoc95;
    default:
        return std::nullopt;
    }
}

epocver version_of_platform(u8 major, u8 minor) {
    switch (major) {
    case 5:
        return epocver::epocu6;
    case 6:
        return epocver::epoc6;
    case 9:
        // The 9.3 result is provisional, and determine_rpkg_symbian_version may lower it. A minor
        // without a case, such as 2, falls to epoc94 without a warning.
        switch (minor) {
        case 1:
            return epocver::epoc91;
        case 3:
            return epocver::epoc93fp2;
        case 4:
            return epocver::epoc94;
        case 5:
            return epocver::epoc95;
        default:
            return epocver::epoc94;
        }
    case 100:
    case 101:
        return epocver::epoc100;
    default:
        LOG_WARN(system, "Unsupport Symbian version {}, will default to 9.4", major);
        return epocver::epoc94;
    }
}

struct product {
    std::string manufacturer;
    std::string firmware_code;
    std::string model;
};

product from_row(const device_name &row) {
    return {row.manufacturer, row.firmware_code, row.model};
}

// Applies only to dumps with the P90x marker. Once the marker is there a product always results,
// from the table or as the general P90x, and no later method runs.
std::optional<product> product_from_machine_uid(const host_path &folder) {
    if (!exists_in(folder, p90x_marker)) {
        return std::nullopt;
    }
    const auto &table = machine_uid_products();
    const auto found = table.find(determine_rpkg_machine_uid(folder));
    return from_row(found == table.end() ? other_p90x : found->second);
}

std::optional<product> product_from_productinfo_ini(const host_path &folder) {
    if (!exists_in(folder, uiq30_marker)) {
        return std::nullopt;
    }
    const host_path ini = folder.resolve_guest(u"resource\\apps\\productinfo.ini");
    if (!common::is_file(ini, common::file_type::regular)) {
        return std::nullopt;
    }
    common::dynamic_ifile in(ini);
    std::string line;
    while (in.getline(line)) {
        const std::size_t equals = line.find('=');
        // Only lines of the form number=value matter; headings, comments and blank lines do not
        // start with a digit.
        if (line.empty() || equals == std::string::npos || !is_ascii_digit(static_cast<unsigned char>(line[0]))) {
            continue;
        }
        u64 key = 0;
        // Parsing stops at the first character that is not a digit, and key stays 0 if no number
        // can be read.
        std::from_chars(line.data(), line.data() + equals, key);
        if (key != 4) {
            continue;
        }
        u64 wide = 0;
        std::from_chars(line.data() + equals + 1, line.data() + line.size(), wide);
        const u32 value = static_cast<u32>(wide);
        // The number packs the code: the letter in bits 24 to 31, the digits in bits 12 to 23 and
        // an optional suffix in bits 4 to 11. For 1346234000, which is 0x503DE690, these are 0x50
        // "P", 0x3DE = 990 and 0x69 "i", giving P990i. The lowest four bits are ignored.
        const u32 letter = (value >> 24) & 0xFF;
        // The first line with key 4 decides: if it holds no letter the method fails without
        // reading on.
        if (!is_ascii_letter(letter)) {
            return std::nullopt;
        }
        product found;
        found.firmware_code = static_cast<char>(letter) + std::to_string((value >> 12) & 0xFFF);
        const u32 suffix = (value >> 4) & 0xFF;
        // A suffix that is neither letter nor digit means there is none, and the code ends with
        // the number.
        if (is_ascii_letter(suffix) || is_ascii_digit(suffix)) {
            found.firmware_code += static_cast<char>(suffix);
        }
        found.manufacturer = "Sony Ericsson";
        found.model = found.manufacturer + " " + found.firmware_code;
        return found;
    }
    return std::nullopt;
}

std::optional<product> product_from_product_txt(const host_path &folder) {
    common::ini_file ini;
    if (ini.load(folder.resolve_guest(u"resource\\versions\\product.txt"), false) != 0) {
        LOG_ERROR(system, "Failed to load the file.");
        LOG_WARN(system, "First method of determining product info failed, start the second one.");
        return std::nullopt;
    }
    const common::ini_value *manufacturer = first_value(ini, "Manufacturer");
    const common::ini_value *code = first_value(ini, "Product");
    const common::ini_value *model = first_value(ini, "Model");
    // All three values are required, so a partly filled file leads to the next method and not to a
    // half-named device.
    if (!manufacturer || !code || !model) {
        LOG_WARN(system, "product.txt lacks one of Manufacturer, Product and Model");
        return std::nullopt;
    }
    // The values are copied into the product's own strings, since ini and its nodes go away on
    // return.
    return product{manufacturer->get_value(), code->get_value(), model->get_value()};
}

// No value means that the file is missing; an empty string means that it is there with nothing on
// its first line. Callers fall back to another file only in the first case.
std::optional<std::string> first_line(const host_path &file) {
    if (!common::is_file(file, common::file_type::regular)) {
        return std::nullopt;
    }
    common::dynamic_ifile in(file);
    std::string line;
    if (!in.getline(line)) {
        line.clear();
    }
    // Files with Windows line ends leave a carriage return that would otherwise become part of the
    // name.
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

// Looks in resource\versions first and in system\versions only when the former is not a folder.
// All texts come from the one folder chosen, so sw.txt, langsw.txt and model.txt are not mixed
// between the two.
std::optional<product> product_from_version_text(const host_path &folder) {
    host_path versions = folder.resolve_guest(u"resource\\versions");
    if (!common::is_dir(versions)) {
        versions = folder.resolve_guest(u"system\\versions");
        if (!common::is_dir(versions)) {
            return std::nullopt;
        }
    }
    std::optional<std::string> line = first_line(versions.resolve_guest(u"sw.txt"));
    if (!line) {
        line = first_line(versions.resolve_guest(u"langsw.txt"));
    }
    if (!line) {
        LOG_ERROR(system, "Can't load langsw.txt!");
        return std::nullopt;
    }
    // The separator is a backslash followed by the letter n, written out inside one line, not a
    // line break. For a\nb\nRAE-6\nNokia the code is field 2, RAE-6, and the manufacturer field 3,
    // Nokia; without model.txt the model is field 0, a.
    const auto fields = common::pystr(*line).split("\\n");
    if (fields.size() < 3) {
        LOG_WARN(system, "The version line has fewer than three fields: {}", *line);
        return std::nullopt;
    }
    product found;
    found.firmware_code = fields[2].strip_reserverd().std_str();
    found.manufacturer = fields.size() >= 4 ? fields[3].strip_reserverd().std_str() : "Unknown";
    if (const auto model = first_line(versions.resolve_guest(u"model.txt"))) {
        found.model = *model;
    } else {
        LOG_ERROR(system, "Can't load model.txt, use backup!");
        found.model = fields[0].std_str();
    }
    return found;
}

// The last resort: recognises the device by an installer package's name. From dev9300.sis the part
// before the dot loses its first three letters and leaves 9300, the one number known here.
std::optional<product> product_from_device_sis(const host_path &folder) {
    LOG_ERROR(system, "Second method of determining product info failed! Start the third one");
    bool listed = false;
    const auto names = list_files(folder.resolve_guest(install_folder), "dev*.sis", listed);
    for (const std::string &name : names) {
        const auto parts = common::pystr(name).split(".");
        // The length test keeps substr(3) within the name.
        if (parts.size() < 2 || parts[0].length() < 3) {
            LOG_ERROR(system, "Unable to extract symbian device from SIS skimming method!");
            continue;
        }
        if (parts[0].substr(3).std_str() == "9300") {
            return product{"Nokia", "RAE-6", "Nokia 9300"};
        }
    }
    if (listed) {
        LOG_ERROR(system, "Unable to extract symbian device from SIS skimming method! No file found in "
                          "system/install with the dev*.sis file name format!");
    }
    LOG_ERROR(system, "Third method of determining product info failed! End product info scanning");
    return std::nullopt;
}

// A code that cannot name the device's folders makes its method fail.
std::optional<product> usable(std::optional<product> found, const char *method) {
    // An empty result passes through unchanged, so a method that found nothing is not also
    // reported as having a bad code.
    if (found && !is_valid_firmware_code(found->firmware_code)) {
        LOG_ERROR(system, "The firmware code from {} cannot name a device, trying the next method", method);
        return std::nullopt;
    }
    return found;
}

} // namespace

// The platform markers are asked first and override platform.txt. Next comes platform.txt, then
// the Series 60 package names, and epoc94 if nothing else answers.
epocver determine_rpkg_symbian_version(const host_path &folder) {
    if (exists_in(folder, uiq21_marker)) {
        return epocver::epoc70;
    }
    if (exists_in(folder, uiq30_marker)) {
        return epocver::epoc91;
    }
    if (exists_in(folder, u"system\\install\\series90v10.sis") ||
        exists_in(folder, u"system\\install\\series90v11.sis")) {
        return epocver::epoc7;
    }

    epocver result = epocver::epoc94;
    common::ini_file platform;
    if (platform.load(folder.resolve_guest(u"resource\\versions\\platform.txt"), true) == 0) {
        const common::ini_value *major = first_value(platform, "SymbianOSMajorVersion");
        const common::ini_value *minor = first_value(platform, "SymbianOSMinorVersion");
        if (major && minor) {
            result = version_of_platform(major->get_as_native<u8>(), minor->get_as_native<u8>());
        } else {
            LOG_ERROR(system, "Symbian platform.txt found, but one of two needed nodes weren't present");
            LOG_ERROR(system, "SymbianOSMajorVersion and SymbianOSMinorVersion. Report to developers for "
                              "investigation.");
        }
        // 9.3 covers two feature packs; the S60 marker tells them apart.
        epocver refined = result;
        // The marker may only lower the version: series60v3.1.sis turns epoc93fp2 into epoc93fp1,
        // while series60v3.2.sis or a later one changes nothing.
        if (result == epocver::epoc93fp2 && determine_rpkg_symbian_version_through_series60_sis(folder, refined) &&
            refined < epocver::epoc93fp2) {
            result = refined;
        }
        return result;
    }

    LOG_ERROR(system, "Unable to load platform.txt in Z:\\Resources\\Versions.");
    LOG_WARN(system, "First method determining Symbian version failed, second one begins");
    // On failure result keeps its epoc94 default, because the scan writes its output only when it
    // returns true.
    if (!determine_rpkg_symbian_version_through_series60_sis(folder, result)) {
        LOG_ERROR(system, "Second method determining Symbian version failed! Default version is 9.4!");
        LOG_INFO(system, "You can manually edit the Symbian version in devices.yml after this device successfully "
                         "installed.");
        LOG_INFO(system, "Contact the developer to help improve the automation this process");
    }
    return result;
}

// Reads the release from package names in system\install. Splitting series60v2.6.sis at the dots
// gives series60v2, 6 and sis; after the nine letters of series60v this is major 2, minor 6, hence
// epoc80. The output is untouched when the result is false.
bool determine_rpkg_symbian_version_through_series60_sis(const host_path &folder, epocver &version) {
    bool listed = false;
    const auto names = list_files(folder.resolve_guest(install_folder), "series60v*.sis", listed);
    if (!listed) {
        return false;
    }
    std::optional<epocver> best;
    for (const std::string &name : names) {
        const auto parts = common::pystr(name).split(".");
        if (parts.size() < 2 || parts[0].length() < 9) {
            LOG_ERROR(system, "Unable to extract symbian version from second method! Default to v94");
            continue;
        }
        const int major = parts[0].substr(9).as_int<int>(0);
        const int minor = parts[1].as_int<int>(0);
        const std::optional<epocver> found = version_of_series60(major, minor);
        // A dump may hold packages for several releases; the highest version wins, whatever order
        // the folder lists them in.
        if (found && (!best || *found > *best)) {
            best = found;
        }
    }
    if (best) {
        version = *best;
        return true;
    }
    // The Series 80 markers count only when no Series 60 name gave a version. Of the two, the
    // newer v20 is tested first.
    if (exists_in(folder, u"system\\install\\series80v20.sis")) {
        version = epocver::epoc7;
        return true;
    }
    if (exists_in(folder, u"system\\install\\series80v10.sis")) {
        version = epocver::epoc6;
        return true;
    }
    return false;
}

// Finds a fixed byte pattern in the HAL library and reads the UID at a set distance from it.
// Either library location may serve: a missing or unreadable file, or one without the pattern,
// leads on to the next. The result is 0 when neither gives a UID.
u32 determine_rpkg_machine_uid(const host_path &folder) {
    // u32 11, "HAL-UserHal" in UTF-16LE, two zero bytes.
    static constexpr u8 signature[28] = {11, 0, 0, 0, 'H', 0, 'A', 0, 'L', 0, '-', 0, 'U', 0, 's', 0, 'e', 0, 'r',
        0, 'H', 0, 'a', 0, 'l', 0, 0, 0};
    // Counted from the start of the signature, so the UID begins 20 bytes after its end.
    constexpr std::size_t uid_offset = 48;

    for (const std::u16string_view guest : {u"system\\libs\\hal.dll", u"sys\\bin\\hal.dll"}) {
        const host_path path = folder.resolve_guest(guest);
        if (!common::is_file(path, common::file_type::regular)) {
            continue;
        }
        std::FILE *file = common::open_c_file(path, "rb");
        if (!file) {
            continue;
        }
        std::vector<u8> bytes;
        u8 chunk[16384];
        std::size_t got;
        // The whole library is collected before the search, because the signature could straddle
        // two chunks.
        while ((got = std::fread(chunk, 1, sizeof(chunk), file)) > 0) {
            bytes.insert(bytes.end(), chunk, chunk + got);
        }
        std::fclose(file);
        if (bytes.size() < sizeof(signature)) {
            continue;
        }
        const auto found = std::search(bytes.begin(), bytes.end(), std::begin(signature), std::end(signature));
        if (found == bytes.end()) {
            continue;
        }
        const auto start = static_cast<std::size_t>(found - bytes.begin());
        // All four bytes of the UID must lie inside the file: at least 52 bytes are needed from
        // the start of the signature.
        if (bytes.size() - start < uid_offset + 4) {
            continue;
        }
        const u8 *word = bytes.data() + start + uid_offset;
        // Put together byte by byte as little-endian, so neither the alignment in the buffer nor
        // the host's byte order matters.
        return static_cast<u32>(word[0]) | (static_cast<u32>(word[1]) << 8) | (static_cast<u32>(word[2]) << 16) |
            (static_cast<u32>(word[3]) << 24);
    }
    LOG_WARN(system, "Unable to read the machine UID from this dump's HAL library");
    return 0;
}

// These are files the product methods above look for, as guest paths below the dump's root. The
// P90x marker is among them because its presence alone is enough to name a device. The list is
// static, so the reference stays valid.
const std::vector<std::u16string> &device_naming_files() {
    static const std::vector<std::u16string> files = {
        u"resource\\versions\\product.txt",
        u"resource\\versions\\sw.txt",
        u"resource\\versions\\langsw.txt",
        u"system\\versions\\sw.txt",
        u"system\\versions\\langsw.txt",
        std::u16string(p90x_marker),
    };
    return files;
}

// Tries the methods in a fixed order and takes the first product found; later ones are not run.
// The three outputs are written together and only on success.
bool determine_rpkg_product_info(const host_path &folder, std::string &manufacturer, std::string &firmware_code,
    std::string &model) {
    // This result skips the usable check, since its codes come from the fixed rows above and not
    // from text in the dump.
    std::optional<product> found = product_from_machine_uid(folder);
    if (!found) {
        // From here on the code comes from the dump, so one that cannot name a device counts as a
        // failure and the next method gets its turn.
        found = usable(product_from_productinfo_ini(folder), "productinfo.ini");
    }
    if (!found) {
        found = usable(product_from_product_txt(folder), "product.txt");
    }
    if (!found) {
        found = usable(product_from_version_text(folder), "the version text");
    }
    if (!found) {
        found = usable(product_from_device_sis(folder), "the device SIS name");
    }
    if (!found) {
        return false;
    }
    manufacturer = std::move(found->manufacturer);
    firmware_code = std::move(found->firmware_code);
    model = std::move(found->model);
    return true;
}

} // namespace tavrin::loader
