/*
 * Turns parsed SIS packages of the newer and the older kind into JSON text, and runs Python
 * scripts that build packages from such text or compare two models. Both model functions drive one
 * json_out through helpers that call each other along the nesting of the package. The build
 * functions store the model beside the output and hand the paths to a script through the shell, so
 * python3 must be present, which sis_builder_missing() checks. temp_dir and read_all() give tests
 * a directory of their own and the bytes of a file.
 */
#include "support/sis_model.h"

#include <common/cvt.h>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

namespace tavrin::loader::test {

namespace {

// The root is joined without a separator, so TAVRIN_SOURCE_ROOT must end in a slash.
const std::string builder_path = std::string(TAVRIN_SOURCE_ROOT) + "tests/fixtures/builders/sis_v9.py";
const std::string old_builder_path = std::string(TAVRIN_SOURCE_ROOT) + "tests/fixtures/builders/sis_old.py";

// Appends JSON with no tree in between. need_comma_ tells whether the next item at the current
// level needs a comma first: a written value sets it, while a key or an opening bracket clears it.
// Thus open('['), number(1), number(2), close(']') gives [1,2]. Nothing checks that brackets match
// or that a key is followed by a value; that is up to the caller.
class json_out {
    std::string s_;
    bool need_comma_ = false;

    void sep() {
        if (need_comma_) {
            s_ += ',';
        }
        need_comma_ = true;
    }

public:
    // Clears the flag that sep() has just set, or the value would be parted from its key by a
    // comma. Keys are written unescaped, so they must hold no quotes or backslashes.
    json_out &key(const char *k) {
        sep();
        s_ += fmt::format("\"{}\":", k);
        need_comma_ = false;
        return *this;
    }
    json_out &open(char c) {
        sep();
        s_ += c;
        need_comma_ = false;
        return *this;
    }
    json_out &close(char c) {
        s_ += c;
        // Needed for empty containers, where open() left the flag clear: without it, an item after
        // [] would follow with no comma.
        need_comma_ = true;
        return *this;
    }
    json_out &number(s64 v) {
        sep();
        s_ += std::to_string(v);
        return *this;
    }
    json_out &null() {
        sep();
        s_ += "null";
        return *this;
    }
    json_out &text(const std::string &utf8) {
        sep();
        s_ += '"';
        for (const unsigned char c : utf8) {
            if (c == '"' || c == '\\') {
                s_ += '\\';
                s_ += static_cast<char>(c);
            } else if (c < 0x20) {
                s_ += fmt::format("\\u{:04x}", c);
            } else {
                s_ += static_cast<char>(c);
            }
        }
        s_ += '"';
        return *this;
    }
    json_out &text(const std::u16string &units) {
        return text(common::ucs2_to_utf8(units));
    }
    json_out &hex(const std::vector<u8> &bytes) {
        std::string h;
        for (const u8 b : bytes) {
            // Two digits per byte, so 0x0A and 0xFF give "0aff"; no bytes give an empty string,
            // not null.
            h += fmt::format("{:02x}", b);
        }
        return text(h);
    }
    const std::string &str() const {
        return s_;
    }
};

// An unchecked downcast: the caller must know from the array's place in the package which type it
// holds, and the pointer must not be null. The reference lives only as long as the field.
template <typename T>
const T &element(const std::shared_ptr<sis_field> &f) {
    return *static_cast<const T *>(f.get());
}

void strings(json_out &j, const sis_array &a) {
    j.open('[');
    for (const auto &f : a.fields) {
        j.text(element<sis_string>(f).str);
    }
    j.close(']');
}

void version(json_out &j, const sis_version &v) {
    j.open('[').number(v.major).number(v.minor).number(v.build).close(']');
}

void file_des(json_out &j, const sis_file_des &f) {
    j.open('{');
    j.key("target").text(f.target.str).key("mime").text(f.mime_type.str);
    j.key("caps");
    // Type 0 is written as null, which keeps a missing capability field apart from one that is
    // present with no bytes, written as "".
    if (f.caps.type == 0) {
        j.null();
    } else {
        j.hex(f.caps.raw_caps);
    }
    j.key("hash_algorithm").number(f.hash.algorithm).key("hash").hex(f.hash.hash_data.raw_data);
    j.key("operation").number(f.operation).key("options").number(f.operation_options);
    j.key("length").number(static_cast<s64>(f.length));
    j.key("uncompressed_length").number(static_cast<s64>(f.uncompressed_length));
    j.key("idx").number(f.idx);
    j.close('}');
}

// Walks the tree depth first. Every node gets the same five keys, with null for a side that has no
// child, so two models can be compared key by key.
void expression(json_out &j, const sis_expression &e) {
    j.open('{').key("op").number(e.op).key("int").number(e.int_value).key("str");
    // The string is written for these two operators only; for the others the model says null
    // whatever str_value holds.
    if (e.op == func_exists || e.op == prim_type_string) {
        j.text(e.str_value.str);
    } else {
        j.null();
    }
    j.key("left");
    if (e.left_expr) {
        expression(j, *e.left_expr);
    } else {
        j.null();
    }
    j.key("right");
    if (e.right_expr) {
        expression(j, *e.right_expr);
    } else {
        j.null();
    }
    j.close('}');
}

// Declared ahead because the two recurse into each other: an install block can embed controllers,
// and each controller has an install block.
void controller(json_out &j, const sis_controller &c);

void install_block(json_out &j, const sis_install_block &b) {
    j.open('{').key("files").open('[');
    for (const auto &f : b.files.fields) {
        file_des(j, element<sis_file_des>(f));
    }
    j.close(']').key("embedded").open('[');
    for (const auto &f : b.embedded_sis.fields) {
        controller(j, element<sis_controller>(f));
    }
    j.close(']').key("ifs").open('[');
    for (const auto &f : b.if_blocks.fields) {
        const auto &i = element<sis_if>(f);
        j.open('{').key("expr");
        expression(j, i.expr);
        j.key("block");
        install_block(j, i.install_block);
        // The else-if branches stay in a list inside their if, in stored order, since their order
        // decides which branch is tried first.
        j.key("else_ifs").open('[');
        for (const auto &g : i.else_ifs.fields) {
            const auto &e = element<sis_else_if>(g);
            j.open('{').key("expr");
            expression(j, e.expr);
            j.key("block");
            install_block(j, e.install_block);
            j.close('}');
        }
        j.close(']').close('}');
    }
    j.close(']').close('}');
}

void dependencies(json_out &j, const sis_array &a) {
    j.open('[');
    for (const auto &f : a.fields) {
        const auto &d = element<sis_dependency>(f);
        j.open('{').key("uid").number(d.uid.uid).key("from");
        version(j, d.ver_range.from_version);
        j.key("to");
        // A range with no upper version gives null here, distinct from an upper version of
        // [0,0,0].
        if (d.ver_range.to_version.type == 0) {
            j.null();
        } else {
            version(j, d.ver_range.to_version);
        }
        j.key("names");
        strings(j, d.dependency_names);
        j.close('}');
    }
    j.close(']');
}

// Writes keys in a fixed order, with list items in the order the package holds them. Embedded
// controllers come through here too, so they carry the same keys as the outermost one.
void controller(json_out &j, const sis_controller &c) {
    const sis_info &i = c.info;
    j.open('{').key("uid").number(i.uid.uid).key("vendor").text(i.vendor_name.str);
    j.key("names");
    strings(j, i.names);
    j.key("vendor_names");
    strings(j, i.vendor_names);
    j.key("version");
    version(j, i.version);
    const auto &dt = i.creation_date;
    j.key("date").open('[').number(dt.date.year).number(dt.date.month).number(dt.date.day).close(']');
    j.key("time").open('[').number(dt.time.hours).number(dt.time.minutes).number(dt.time.seconds).close(']');
    j.key("install_type").number(i.install_type).key("install_flags").number(i.install_flags);
    j.key("options").open('[');
    for (const auto &f : c.options.options.fields) {
        j.text(element<sis_supported_option>(f).name.str);
    }
    j.close(']').key("langs").open('[');
    for (const auto &f : c.langs.langs.fields) {
        j.number(element<sis_supported_lang>(f).lang);
    }
    j.close(']').key("targets");
    // Target devices and package dependencies have the same element type, so one helper writes
    // both lists.
    dependencies(j, c.prerequisites.target_devices);
    j.key("dependencies");
    dependencies(j, c.prerequisites.dependencies);
    j.key("properties").open('[');
    for (const auto &f : c.properties.properties.fields) {
        const auto &p = element<sis_property>(f);
        j.open('[').number(p.key).number(p.value).close(']');
    }
    j.close(']').key("logo");
    if (c.logo.type == 0) {
        j.null();
    } else {
        file_des(j, c.logo.logo);
    }
    j.key("install_block");
    install_block(j, c.install_block);
    j.key("sigs").open('[');
    // Each chain keeps its own signatures next to its certificate data; joining the chains into
    // one list would lose which certificates belong to which signature.
    for (const auto &chain : c.sigs) {
        j.open('{').key("sigs").open('[');
        for (const auto &f : chain.sigs.fields) {
            const auto &s = element<sis_sig>(f);
            j.open('{').key("algorithm").text(s.algorithm.algorithm.str).key("data").hex(s.signature_data.raw_data);
            j.close('}');
        }
        j.close(']').key("certs").hex(chain.cert_chain.cert_data.raw_data).close('}');
    }
    j.close(']').key("data_index").number(c.idx.data_index).key("raw").hex(c.raw_data).close('}');
}

// Takes a pointer, unlike expression(), so that an absent condition or operand can be passed
// straight in and comes out as null.
void old_expression(json_out &j, const sis_old_expression *e) {
    if (!e) {
        j.null();
        return;
    }
    const u32 t = e->expression_type;
    j.open('{').key("type").number(t);
    // The type number alone picks the class for the casts below, so it must agree with the object
    // that was really created. Types 0 to 7 and 10 have two operands, 8, 9 and 11 have one, 12 is
    // text, 13 an attribute, and the rest are read as numbers.
    if (t <= 7 || t == 10) {
        const auto *b = static_cast<const sis_old_binary_expression *>(e);
        j.key("left");
        old_expression(j, b->left.get());
        j.key("right");
        old_expression(j, b->right.get());
    } else if (t == 8 || t == 9 || t == 11) {
        j.key("operand");
        old_expression(j, static_cast<const sis_old_unary_expression *>(e)->operand.get());
    } else if (t == 12) {
        j.key("text").text(static_cast<const sis_old_string_expression *>(e)->text);
    } else if (t == 13) {
        j.key("value").number(static_cast<const sis_old_attribute_expression *>(e)->value);
    } else {
        j.key("value").number(static_cast<const sis_old_number_expression *>(e)->value);
    }
    j.close('}');
}

// Declared ahead because a block holds two record lists and a list can hold further blocks.
void old_records(json_out &j, const std::vector<std::unique_ptr<sis_old_file_record>> &records);

void old_block(json_out &j, const sis_old_block &b) {
    j.open('{').key("condition");
    old_expression(j, b.condition.get());
    j.key("true");
    old_records(j, b.true_records);
    j.key("false");
    old_records(j, b.false_records);
    j.close('}');
}

void old_records(json_out &j, const std::vector<std::unique_ptr<sis_old_file_record>> &records) {
    j.open('[');
    for (const auto &r : records) {
        // Blocks are told apart before the cast, as every other record is read as a sis_old_file.
        // In the JSON, only file entries have a "record_type" key; a block is known by its
        // "condition".
        if (r->record_type == sis_old_record_block) {
            old_block(j, static_cast<const sis_old_block &>(*r));
            continue;
        }
        const auto &f = static_cast<const sis_old_file &>(*r);
        j.open('{').key("record_type").number(f.record_type).key("file_type").number(f.file_type);
        j.key("details").number(f.file_details).key("source").text(f.source_name).key("dest").text(f.dest_name);
        j.key("mime").text(f.mime_type).key("data").open('[');
        for (const auto &d : f.data_entries) {
            j.open('{').key("length").number(d.length).key("offset").number(d.offset);
            j.key("uncompressed_length").number(d.uncompressed_length).close('}');
        }
        j.close(']').close('}');
    }
    j.close(']');
}

} // namespace

std::string sis_old_model_json(const sis_old &pkg) {
    json_out j;
    j.open('{').key("layout").number(pkg.layout).key("uid1").number(pkg.uid1).key("uid2").number(pkg.uid2);
    j.key("lang_count").number(pkg.lang_count).key("file_count").number(pkg.file_count);
    j.key("options").number(pkg.options).key("major").number(pkg.major).key("minor").number(pkg.minor);
    j.key("variant").number(pkg.variant).key("langs").open('[');
    for (const u32 l : pkg.langs) {
        j.number(l);
    }
    j.close(']').key("names").open('[');
    for (const auto &n : pkg.comp_names) {
        j.text(n);
    }
    j.close(']').key("tree");
    // The root goes through the same function as nested blocks, so the top of the tree has the
    // same "condition", "true" and "false" keys.
    old_block(j, pkg.root);
    j.close('}');
    return j.str();
}

// Inside single quotes the shell treats no character as special except the closing quote. Each
// quote in the text therefore ends the string, adds an escaped quote and opens a new string: it's
// becomes 'it'\''s'. Empty text gives '', which still counts as an argument.
std::string quote_for_shell(const std::string &text) {
    std::string out = "'";
    for (const char c : text) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// Gives no value when python3 is found and otherwise a reason, which a test can use as its skip
// message.
std::optional<std::string> sis_builder_missing() {
    if (std::system("command -v python3 >/dev/null 2>&1") != 0) {
        return "python3 is not installed: the SIS builder cannot run";
    }
    return std::nullopt;
}

static bool run_builder(const std::string &builder, const std::string &model_json, const std::filesystem::path &out,
                 const std::filesystem::path &model_out) {
    // The suffix is added to the full name, so a.sis gets a.sis.model.json. The model stays there
    // after the run.
    const auto model_path = std::filesystem::path(out).concat(".model.json");
    {
        // The inner scope closes the file before the script starts; otherwise the end of the model
        // could still sit in the stdio buffer when Python reads it.
        std::unique_ptr<std::FILE, int (*)(std::FILE *)> f(std::fopen(model_path.c_str(), "wb"), &std::fclose);
        if (!f || std::fwrite(model_json.data(), 1, model_json.size(), f.get()) != model_json.size()) {
            return false;
        }
    }
    std::string cmd = "python3 " + quote_for_shell(builder) + " build " + quote_for_shell(model_path.string()) +
                      " " + quote_for_shell(out.string());
    // An empty path means the caller does not want the script's own model, and the option is left
    // out.
    if (!model_out.empty()) {
        cmd += " --model-out " + quote_for_shell(model_out.string());
    }
    return std::system(cmd.c_str()) == 0;
}

bool build_sis(const std::string &model_json, const std::filesystem::path &out,
               const std::filesystem::path &model_out) {
    return run_builder(builder_path, model_json, out, model_out);
}

bool build_sis_old(const std::string &model_json, const std::filesystem::path &out,
                   const std::filesystem::path &model_out) {
    return run_builder(old_builder_path, model_json, out, model_out);
}

// An empty answer means the models match; anything else is text to show in the failing test.
std::string compare_sis_models(const std::filesystem::path &built, const std::filesystem::path &parsed) {
    // Standard error joins the pipe, so a Python traceback also ends up in the answer.
    const std::string cmd = "python3 " + quote_for_shell(builder_path) + " compare " +
                            quote_for_shell(built.string()) + " " + quote_for_shell(parsed.string()) + " 2>&1";
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> p(popen(cmd.c_str(), "r"), &pclose);
    if (!p) {
        return "cannot run the builder's compare";
    }
    std::string out;
    char buf[512];
    // Reads until the pipe is at its end before closing it, so the script can write its whole
    // report, however long.
    while (const std::size_t n = std::fread(buf, 1, sizeof buf, p.get())) {
        out.append(buf, n);
    }
    // release() takes the pipe from the smart pointer first: the exit status is needed here, and
    // the deleter would otherwise close the pipe a second time.
    const int status = pclose(p.release());
    // A script that fails silently must not return the empty string, which would read as a match.
    if (status != 0 && out.empty()) {
        return "compare failed with status " + std::to_string(status);
    }
    return status == 0 ? std::string() : out;
}

std::string sis_model_json(const sis_contents &contents, bool controller_only) {
    json_out j;
    j.open('{').key("kind").text(controller_only ? "controller" : "package");
    j.key("controller_checksum");
    // In controller-only mode both checksums are null even if the fields are set, as they belong
    // to the whole package.
    if (controller_only || contents.controller_checksum.type == 0) {
        j.null();
    } else {
        j.number(contents.controller_checksum.sum);
    }
    j.key("data_checksum");
    if (controller_only || contents.data_checksum.type == 0) {
        j.null();
    } else {
        j.number(contents.data_checksum.sum);
    }
    j.key("controller");
    controller(j, contents.controller);
    j.key("data").open('[');
    // One inner array per data unit, so a file is found by its unit and its position there. Only
    // offsets, sizes and the algorithm are given, not the contents.
    for (const auto &u : contents.data.data_units.fields) {
        j.open('[');
        for (const auto &f : element<sis_data_unit>(u).data_unit.fields) {
            const auto &c = element<sis_file_data>(f).raw_data;
            j.open('{').key("offset").number(static_cast<s64>(c.offset)).key("algorithm").number(c.algorithm);
            j.key("stored").number(static_cast<s64>(c.len - 12)).key("size").number(static_cast<s64>(c.uncompressed_size));
            j.close('}');
        }
        j.close(']');
    }
    j.close(']').close('}');
    return j.str();
}

// Must be created while a test runs, because current_test_info() is null otherwise. The process id
// keeps parallel test processes apart; within one test, two objects need different prefixes, since
// the second would clear the directory of the first.
temp_dir::temp_dir(const std::string &prefix) {
    path_ = std::filesystem::temp_directory_path() /
            (prefix + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so files left by an earlier run that was cut short may be in the
    // way.
    std::filesystem::remove_all(path_);
    // Makes parent levels too: the name of a parameterised test contains a slash, as in Reads/0.
    std::filesystem::create_directories(path_);
}

temp_dir::~temp_dir() {
    std::error_code ec;
    // The overload with an error code does not throw on a failed removal, which in a destructor
    // would end the program. The error is dropped.
    std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened gives an empty vector, the same as an empty file, so callers that
// care must check that it exists.
std::vector<u8> read_all(const std::filesystem::path &p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

} // namespace tavrin::loader::test
