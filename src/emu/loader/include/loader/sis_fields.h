#pragma once

// SIS v9 packages (".sis", ".sisx"): a tree of typed fields, every integer
// little-endian, every field aligned to 4 bytes from the start of the stream
// being read. Reading only; a parser runs on the caller's thread and takes no
// locks.
//
// Nothing read from a package may make the parser read past its stream or the
// field that encloses the one being read: a parse that would is stopped, the
// parser records why (`failed()`, `error()`) and `parse_sis` answers nothing.

#include <common/types.h>

#include <cstddef>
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

inline constexpr u32 sis_v9_uid1 = 0x10201A7A;
inline constexpr u32 sis_old_uid2_layout1 = 0x1000006D;
inline constexpr u32 sis_old_uid2_layout2 = 0x10003A12;

// Fields within fields go no deeper than this, whatever the path: deep
// conditions (a long chain of "or"), if blocks within if blocks and embedded
// packages of real files stay far below it.
inline constexpr int sis_max_nesting = 256;
// The controller is the one field inflated into memory.
inline constexpr u64 sis_max_controller_size = 16ull << 20;
// Embedded controllers each keep a copy of their bytes, which nest inside
// one another: their copies together stay below this.
inline constexpr u64 sis_max_embedded_bytes = 16ull << 20;
// The records a parse builds on the heap (array elements, expression
// operands, signature chains) take a few times the bytes they come from, an
// empty string element some thirty: together they may take this many times
// the bytes of the streams read, plus sis_record_headroom.
inline constexpr u64 sis_record_bytes_per_input_byte = 8;
inline constexpr u64 sis_record_headroom = 1ull << 20;

enum sis_type {
    sis_type_old = 0,
    sis_type_v9 = 1,
    sis_type_controller = 2
};

enum class sis_field_type : u32 {
    invalid = 0,
    string = 1,
    array = 2,
    compressed = 3,
    version = 4,
    version_range = 5,
    date = 6,
    time = 7,
    date_time = 8,
    uid = 9,
    unused = 10,
    language = 11,
    contents = 12,
    controller = 13,
    info = 14,
    supported_languages = 15,
    supported_options = 16,
    prerequisites = 17,
    dependency = 18,
    properties = 19,
    property = 20,
    signatures = 21,
    certificate_chain = 22,
    logo = 23,
    file_description = 24,
    hash = 25,
    if_block = 26,
    else_if = 27,
    install_block = 28,
    expression = 29,
    data = 30,
    data_unit = 31,
    file_data = 32,
    supported_option = 33,
    controller_checksum = 34,
    data_checksum = 35,
    signature = 36,
    blob = 37,
    signature_algorithm = 38,
    signature_certificate_chain = 39,
    data_index = 40,
    capabilities = 41
};

enum sis_expression_type : u32 {
    op_equal = 1,
    op_not_equal = 2,
    op_greater_than = 3,
    op_less_than = 4,
    op_greater_than_or_equal = 5,
    op_less_than_or_equal = 6,
    logical_and = 7,
    logical_or = 8,
    logical_not = 9,
    func_exists = 10,
    func_app_properties = 11,
    func_device_properties = 12,
    prim_type_string = 13,
    prim_type_option = 14,
    prim_type_variable = 15,
    prim_type_number = 16
};

// An absent optional field keeps type 0 and length 0.
struct sis_field {
    u32 type = 0;
    // Content bytes after the header, alignment not counted. A long-form
    // header (bit 31 of the length word set) holds 63 bits: the length word's
    // low 31 bits, then the high word above them.
    u64 len = 0;
};

struct sis_header {
    u32 uid1 = 0;
    u32 uid2 = 0;
    u32 uid3 = 0;
    u32 uid_checksum = 0;
};

struct sis_string : sis_field {
    std::u16string str;
};

// Each element points at a record of the kind element_type names.
struct sis_array : sis_field {
    u32 element_type = 0;
    std::vector<std::shared_ptr<sis_field>> fields;
};

struct sis_compressed : sis_field {
    u32 algorithm = 0; // 1: zlib stream; anything else: stored
    u64 uncompressed_size = 0;
    std::vector<u8> uncompressed_data; // empty when the data was skipped
    std::vector<u8> compressed_data;   // algorithm 1 and data read only
    u64 offset = 0;                    // stream position of the first data byte
};

struct sis_controller_checksum : sis_field {
    u16 sum = 0;
};

struct sis_data_checksum : sis_field {
    u16 sum = 0;
};

struct sis_uid : sis_field {
    u32 uid = 0;
};

struct sis_version : sis_field {
    s32 major = 0;
    s32 minor = 0;
    s32 build = 0;
};

struct sis_version_range : sis_field {
    sis_version from_version;
    sis_version to_version; // type 0 when the range has no upper end
};

struct sis_date : sis_field {
    u16 year = 0;
    u8 month = 0;
    u8 day = 0;
};

struct sis_time : sis_field {
    u8 hours = 0;
    u8 minutes = 0;
    u8 seconds = 0;
};

struct sis_date_time : sis_field {
    sis_date date;
    sis_time time;
};

struct sis_info : sis_field {
    sis_uid uid;
    sis_string vendor_name;
    sis_array names;        // of sis_string
    sis_array vendor_names; // of sis_string
    sis_version version;
    sis_date_time creation_date;
    u8 install_type = 0;
    u8 install_flags = 0;
};

struct sis_supported_option : sis_field {
    sis_string name;
};

struct sis_supported_options : sis_field {
    sis_array options; // of sis_supported_option
};

struct sis_supported_lang : sis_field {
    u16 lang = 0;
};

struct sis_supported_langs : sis_field {
    sis_array langs; // of sis_supported_lang
};

struct sis_dependency : sis_field {
    sis_uid uid;
    sis_version_range ver_range;
    sis_array dependency_names; // of sis_string
};

struct sis_prerequisites : sis_field {
    sis_array dependencies;   // second array on file
    sis_array target_devices; // first array on file
};

struct sis_property : sis_field {
    s32 key = 0;
    s32 value = 0;
};

struct sis_properties : sis_field {
    sis_array properties; // of sis_property
};

struct sis_blob : sis_field {
    std::vector<u8> raw_data;
};

struct sis_hash : sis_field {
    u32 algorithm = 0;
    sis_blob hash_data;
};

struct sis_caps : sis_field {
    std::vector<u8> raw_caps;
};

enum sis_file_operation : u32 {
    sis_file_install = 0,
    sis_file_run = 1,
    sis_file_text = 4
};

struct sis_file_des : sis_field {
    sis_string target;
    sis_string mime_type;
    sis_caps caps; // empty unless the file is an executable
    sis_hash hash;
    u32 operation = 0;
    u32 operation_options = 0;
    u64 length = 0;
    u64 uncompressed_length = 0;
    u32 idx = 0; // element of the controller's data unit
};

struct sis_logo : sis_field {
    sis_file_des logo;
};

struct sis_expression : sis_field {
    u32 op = 0;
    s32 int_value = 0;
    sis_string str_value;
    std::shared_ptr<sis_expression> left_expr;
    std::shared_ptr<sis_expression> right_expr;
};

struct sis_install_block : sis_field {
    sis_array files;        // of sis_file_des
    sis_array embedded_sis; // of sis_controller
    sis_array if_blocks;    // of sis_if
};

struct sis_if : sis_field {
    sis_expression expr;
    sis_install_block install_block;
    sis_array else_ifs; // of sis_else_if
};

struct sis_else_if : sis_field {
    sis_expression expr;
    sis_install_block install_block;
};

struct sis_signature_algorithm : sis_field {
    sis_string algorithm;
};

struct sis_sig : sis_field {
    sis_signature_algorithm algorithm;
    sis_blob signature_data;
};

struct sis_cert_chain : sis_field {
    sis_blob cert_data;
};

struct sis_sig_cert_chain : sis_field {
    sis_array sigs; // of sis_sig
    sis_cert_chain cert_chain;
};

struct sis_data_index : sis_field {
    u32 data_index = 0;
};

struct sis_controller : sis_field {
    sis_info info;
    sis_supported_options options;
    sis_supported_langs langs;
    sis_prerequisites prerequisites;
    sis_properties properties;
    sis_logo logo;
    sis_install_block install_block;
    std::vector<sis_sig_cert_chain> sigs;
    sis_data_index idx;
    u16 chosen_lang = 1; // set by the installer
    // The content bytes, info field to data-index field, as the registry
    // stores them.
    std::vector<u8> raw_data;
};

struct sis_file_data : sis_field {
    sis_compressed raw_data; // data skipped: offset, algorithm and sizes only
};

struct sis_data_unit : sis_field {
    sis_array data_unit; // of sis_file_data
};

struct sis_data : sis_field {
    sis_array data_units; // of sis_data_unit
};

struct sis_contents : sis_field {
    sis_controller_checksum controller_checksum;
    sis_data_checksum data_checksum;
    sis_controller controller;
    sis_data data;
};

// The kind of a host file from its first two words; empty when it cannot be
// opened, is shorter than 8 bytes or is none of the three.
std::optional<sis_type> identify_sis_type(const host_path &path);
std::optional<sis_type> identify_sis_type(common::ro_stream &stream);

// A package (file head, then the contents field), or with controller_only a
// bare controller, of which only `controller` is filled; from the start of
// the file or stream. Empty when the parse fails; `error` then gets the reason.
std::optional<sis_contents> parse_sis(const host_path &path, bool controller_only, std::string *error = nullptr);
std::optional<sis_contents> parse_sis(std::shared_ptr<common::ro_stream> stream, bool controller_only,
                                      std::string *error = nullptr);

// Reads count times size bytes and puts the stream back where it was.
void peek(void *buffer, std::size_t size, std::size_t count, common::ro_stream *stream);

class sis_parser {
    std::shared_ptr<common::ro_stream> stream_;
    std::shared_ptr<common::ro_stream> alternative_;
    // End of the field being read: no read of a child goes beyond it.
    u64 limit_ = 0;
    u64 alternative_limit_ = 0;
    // Fields entered and not yet left, across both streams.
    int field_depth_ = 0;
    int controllers_open_ = 0;
    u64 embedded_bytes_ = 0;
    // Host bytes the records may still take.
    u64 record_budget_ = sis_record_headroom;
    std::string error_;

    struct field_scope;

    bool fail(std::string reason);
    u64 position();
    u64 bytes_left();
    bool read_bytes(void *buffer, u64 size);
    template <typename T>
    bool read_value(T &value);
    u32 peek_type();
    // Reads the header; on success the limit is the field's end, the old
    // limit is returned through `outer`.
    bool enter_field(sis_field &field, bool type_absent, u64 &outer);
    void leave_field(const sis_field &field, u64 start, u64 outer);
    std::shared_ptr<sis_field> parse_element(u32 element_type);
    void add_record_input(u64 stream_size);
    // Charges one heap record of `size` bytes; false, the parse failed, past
    // the budget.
    bool take_record(u64 size);
    template <typename T>
    std::shared_ptr<sis_field> keep(T &&record, u32 element_type);
    bool read_sized_bytes(std::vector<u8> &out, u64 size, const char *what);

public:
    explicit sis_parser(const host_path &path);
    explicit sis_parser(std::shared_ptr<common::ro_stream> stream);
    ~sis_parser();

    sis_parser(const sis_parser &) = delete;
    sis_parser &operator=(const sis_parser &) = delete;

    // True once a read was refused; every reader then returns empty records.
    bool failed() const {
        return !error_.empty();
    }
    const std::string &error() const {
        return error_;
    }
    // Host bytes the records of the parse may still take.
    u64 record_budget() const {
        return record_budget_;
    }

    common::ro_stream *stream() const {
        return stream_.get();
    }

    // Reads come from the caller's bytes (which outlive the parser's use of
    // them) until switch_stream.
    void switch_to_buf_stream(char *data, std::size_t size);
    void set_alternative_stream(std::shared_ptr<common::ro_stream> stream);
    void switch_stream();

    void valid_offset();
    void jump_t(u32 count);
    void parse_field_child(sis_field *field, bool type_absent);

    sis_header parse_header();
    sis_string parse_string(bool type_absent);
    sis_array parse_array();
    sis_compressed parse_compressed(bool skip_data);
    sis_contents parse_contents();

    sis_controller parse_controller(bool type_absent);
    sis_info parse_info();
    sis_uid parse_uid();
    sis_version parse_version();
    sis_version_range parse_version_range();
    sis_date parse_date();
    sis_time parse_time();
    sis_date_time parse_date_time();
    sis_supported_options parse_supported_options();
    sis_supported_option parse_supported_option(bool type_absent);
    sis_supported_langs parse_supported_langs();
    sis_supported_lang parse_supported_lang(bool type_absent);
    sis_prerequisites parse_prerequisites();
    sis_dependency parse_dependency(bool type_absent);
    sis_properties parse_properties();
    sis_property parse_property(bool type_absent);
    sis_logo parse_logo();
    sis_install_block parse_install_block(bool type_absent);
    sis_file_des parse_file_description(bool type_absent);
    sis_caps parse_caps();
    sis_hash parse_hash();
    sis_blob parse_blob();
    sis_if parse_if(bool type_absent);
    sis_else_if parse_if_else(bool type_absent);
    sis_expression parse_expression(bool type_absent);
    sis_sig_cert_chain parse_sig_cert_chain(bool type_absent);
    sis_sig parse_signature(bool type_absent);
    sis_signature_algorithm parse_signature_algorithm(bool type_absent);
    sis_cert_chain parse_cert_chain(bool type_absent);
    sis_data_index parse_data_index();
    sis_controller_checksum parse_controller_checksum();
    sis_data_checksum parse_data_checksum();
    sis_data parse_data();
    sis_data_unit parse_data_unit(bool type_absent);
    sis_file_data parse_file_data(bool type_absent);
};

} // namespace tavrin::loader
