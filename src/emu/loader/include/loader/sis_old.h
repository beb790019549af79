#pragma once

// Old-format SIS packages (first OS generations): a 68-byte header, file and
// condition records stored last first, a language table and component names.
// The reader records where file data lies; the old installer reads it.
// Reading only, on the caller's thread.

#include <common/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrin {
class host_path;
}

namespace tavrin::common {
class ro_stream;
}

namespace tavrin::loader {

inline constexpr u32 sis_old_header_size = 68;
// Expression nodes within one another, and if blocks within one another.
inline constexpr int sis_old_max_nesting = 64;

enum sis_old_record_type : u32 {
    sis_old_record_file = 0,
    sis_old_record_multi_lang_file = 1,
    sis_old_record_options = 2,
    sis_old_record_if = 3,
    sis_old_record_else_if = 4,
    sis_old_record_else = 5,
    sis_old_record_end_if = 6,
    sis_old_record_expression = 7,
    sis_old_record_block = 8
};

struct sis_old_file_record {
    u32 record_type = 0;

    explicit sis_old_file_record(u32 type)
        : record_type(type) {}
    virtual ~sis_old_file_record() = default;
};

struct sis_old_file : sis_old_file_record {
    struct individual_file_data_info {
        u32 length = 0;
        u32 offset = 0;
        u32 uncompressed_length = 0; // layout 1: the data length
    };

    u32 file_type = 0;
    u32 file_details = 0;
    // One entry, or one per language in language-table order.
    std::vector<individual_file_data_info> data_entries;
    std::u16string source_name;
    std::u16string dest_name;
    std::u16string mime_type; // layout 2 only

    explicit sis_old_file(u32 type)
        : sis_old_file_record(type) {}
};

// Types 0-7 and 10 are binary, 8, 9 and 11 unary, 12 a string, 13 an
// attribute, 14 a number.
struct sis_old_expression : sis_old_file_record {
    u32 expression_type = 0;

    explicit sis_old_expression(u32 type)
        : sis_old_file_record(sis_old_record_expression)
        , expression_type(type) {}
};

struct sis_old_binary_expression : sis_old_expression {
    std::unique_ptr<sis_old_expression> left;
    std::unique_ptr<sis_old_expression> right;
    using sis_old_expression::sis_old_expression;
};

struct sis_old_unary_expression : sis_old_expression {
    std::unique_ptr<sis_old_expression> operand;
    using sis_old_expression::sis_old_expression;
};

struct sis_old_number_expression : sis_old_expression {
    u32 value = 0;
    using sis_old_expression::sis_old_expression;
};

struct sis_old_attribute_expression : sis_old_expression {
    u32 value = 0;
    using sis_old_expression::sis_old_expression;
};

struct sis_old_string_expression : sis_old_expression {
    std::u16string text;
    using sis_old_expression::sis_old_expression;
};

struct sis_old_block : sis_old_file_record {
    std::unique_ptr<sis_old_expression> condition; // empty for the root
    std::vector<std::unique_ptr<sis_old_file_record>> true_records;
    std::vector<std::unique_ptr<sis_old_file_record>> false_records;
    u32 in_else = 0;

    sis_old_block()
        : sis_old_file_record(sis_old_record_block) {}

    void add_record(std::unique_ptr<sis_old_file_record> &record);
};

struct sis_old {
    // Header words as read.
    u32 uid1 = 0;
    u32 uid2 = 0;
    u32 uid3 = 0;
    u32 uid4 = 0;
    u16 checksum = 0;
    u16 lang_count = 0;
    u16 file_count = 0;
    u16 requisite_count = 0;
    u16 install_lang = 0;
    u16 install_files = 0;
    u16 install_drive = 0;
    u16 capability_count = 0;
    u32 installer_version = 0;
    u16 options = 0; // bit 3: file data stored uncompressed
    u16 type = 0;
    u16 major = 0;
    u16 minor = 0;
    u32 variant = 0;
    u32 lang_offset = 0;
    u32 files_offset = 0;
    u32 requisites_offset = 0;
    u32 certificates_offset = 0;
    u32 component_name_offset = 0;

    u32 layout = 2; // 1 when uid2 is 0x1000006D
    sis_old_block root;
    std::vector<std::u16string> comp_names; // one per language
    std::vector<u32> langs;
};

inline constexpr u16 sis_old_option_uncompressed = 0x0008;

std::optional<sis_old> parse_sis_old(const host_path &path);
std::optional<sis_old> parse_sis_old(common::ro_stream &stream);

// One node and its operands from the stream's position; null on failure.
std::unique_ptr<sis_old_expression> parse_sis_old_expression(common::ro_stream &stream);

} // namespace tavrin::loader
