/*
 * Reads an SIS installation package into a tree of records. The package is a tree of fields, each
 * a type word, a length and a payload padded to four bytes, and the parse methods call one another
 * along that tree. A method opens a field_scope, which narrows the shared read limit to its field
 * and on the way out moves the stream to the field's end. The first failure is kept and makes
 * later reads do nothing, so callers test failed() once at the end. The header has to be read
 * before the contents; the controller is then parsed from an inflated buffer through a second
 * stream, while packed file data is only located, not loaded.
 */
#include <loader/sis_fields.h>

#include <common/buffer.h>
#include <common/byte_reader.h>
#include <common/log.h>
#include <common/path.h>

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <limits>
#include <utility>

// Runs on the thread of the installation (or tool) that builds the parser.

namespace tavrin::loader {

namespace {

// Set in a length word when a second word with the higher bits follows.
constexpr u32 long_form_bit = 0x80000000u;

// Keeps only the low byte of each unit, so text beyond U+00FF is mangled; it serves the log line
// of parse_file_description.
std::string narrow(const std::u16string &text) {
    std::string out;
    out.reserve(text.size());
    for (const char16_t unit : text) {
        out.push_back(static_cast<char>(unit & 0xFF));
    }
    return out;
}

// The whole of `in` must inflate to exactly out.size() bytes and end the
// zlib stream; anything else (a short, long or broken stream) is refused.
bool inflate_exact(std::vector<u8> &in, std::vector<u8> &out) {
    // zlib counts in uInt. The output test uses >= because one more byte is added to it below.
    if (in.size() > std::numeric_limits<uInt>::max() || out.size() >= std::numeric_limits<uInt>::max()) {
        return false;
    }
    const std::size_t wanted = out.size();
    // One spare byte tells a stream that would go on from one that ends.
    out.resize(wanted + 1);
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) {
        return false;
    }
    zs.next_in = in.data();
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    // Everything is offered in one call, so a stream that has not ended by then is refused. With
    // 100 bytes wanted, a stream of 101 fills the spare byte and fails the total_out test.
    const int result = inflate(&zs, Z_FINISH);
    const bool whole = result == Z_STREAM_END && zs.total_out == wanted;
    inflateEnd(&zs);
    // Drops the spare byte again, so the caller's buffer has the size it came with, whatever the
    // outcome.
    out.resize(wanted);
    return whole;
}

// What a shared record costs beside its own bytes: the control block, the
// allocator's own words and the pointer that holds it.
constexpr u64 shared_record_overhead = 48;

// The parser asks for its position at every field, and a file stream answers
// each time with a system call: the position is kept here instead, and a seek
// to where the stream already is costs nothing.
class tracked_stream : public common::ro_stream {
    std::shared_ptr<common::ro_stream> base_;
    // Has to equal the real position of base_: a seek to pos_ is dropped, so moving base_ from
    // elsewhere would make later reads start in the wrong place.
    u64 pos_ = 0;
    u64 size_ = 0;

public:
    // base_ is declared first and therefore set before the other two members ask it for position
    // and size.
    explicit tracked_stream(std::shared_ptr<common::ro_stream> base)
        : base_(std::move(base))
        , pos_(base_->tell())
        , size_(base_->size()) {}

    void seek(s64 offset, common::seek_where where) override {
        const s64 from = where == common::seek_where::beg   ? 0
                         : where == common::seek_where::cur ? static_cast<s64>(pos_)
                                                            : static_cast<s64>(size_);
        // A target before the start becomes 0. A target past the end is let through, and left()
        // then answers 0.
        const u64 target = static_cast<u64>(std::max<s64>(0, from + offset));
        if (target != pos_) {
            base_->seek(static_cast<s64>(target), common::seek_where::beg);
            pos_ = target;
        }
    }
    bool valid() override {
        return pos_ < size_;
    }
    u64 left() override {
        return pos_ < size_ ? size_ - pos_ : 0;
    }
    u64 tell() override {
        return pos_;
    }
    u64 size() override {
        return size_;
    }
    u64 read(void *buffer, u64 size) override {
        const u64 got = base_->read(buffer, size);
        // Adds what was really read, so the position stays right after a short read.
        pos_ += got;
        return got;
    }
};

} // namespace

// A field's header on entry; on exit the stream goes to the field's declared
// end and its alignment, and the enclosing field's end is the limit again.
struct sis_parser::field_scope {
    sis_parser &parser;
    sis_field &field;
    // The first byte of the payload, behind the type and length words; the field's end is counted
    // from here.
    u64 start = 0;
    // The limit of the enclosing field, handed back by leave_field.
    u64 outer = 0;
    bool ok = false;

    field_scope(sis_parser &p, sis_field &f, bool type_absent)
        : parser(p)
        , field(f) {
        ok = parser.enter_field(field, type_absent, outer);
        start = ok ? parser.position() : 0;
    }
    // Runs on each return path, which is why the parse methods can return early. If entering
    // failed, neither the limit nor the depth was changed and there is nothing to undo. The record
    // is declared before its scope, so its length can still be read here.
    ~field_scope() {
        if (ok) {
            parser.leave_field(field, start, outer);
        }
    }
    field_scope(const field_scope &) = delete;
    field_scope &operator=(const field_scope &) = delete;
};

// Puts the stream back where it was. A short read is not reported, so check beforehand that the
// bytes are there, as peek_type does.
void peek(void *buffer, std::size_t size, std::size_t count, common::ro_stream *stream) {
    const u64 at = stream->tell();
    stream->read(buffer, static_cast<u64>(size) * count);
    stream->seek(static_cast<s64>(at), common::seek_where::beg);
}

// Decides by the first two words, so fewer than 8 bytes give no type. A stream that opens with a
// controller field is a bare controller without a package header. The stream is left behind the
// words read, so a caller that goes on to parse it has to seek.
std::optional<sis_type> identify_sis_type(common::ro_stream &stream) {
    stream.seek(0, common::seek_where::beg);
    common::byte_reader reader(stream);
    u32 first = 0;
    u32 second = 0;
    if (!reader.read(first) || !reader.read(second)) {
        return std::nullopt;
    }
    if (first == static_cast<u32>(sis_field_type::controller)) {
        return sis_type_controller;
    }
    if (first == sis_v9_uid1) {
        return sis_type_v9;
    }
    if (second == sis_old_uid2_layout1 || second == sis_old_uid2_layout2) {
        return sis_type_old;
    }
    return std::nullopt;
}

std::optional<sis_type> identify_sis_type(const host_path &path) {
    common::ro_std_file_stream stream(path);
    if (!stream.valid()) {
        return std::nullopt;
    }
    return identify_sis_type(stream);
}

// With controller_only the stream must begin with the controller field itself. After a failure the
// partly filled records are dropped and only the error text comes back, if the caller passed a
// place for it.
std::optional<sis_contents> parse_sis(std::shared_ptr<common::ro_stream> stream, bool controller_only,
                                      std::string *error) {
    if (!stream) {
        if (error) {
            *error = "no stream";
        }
        return std::nullopt;
    }
    // Before the parser is built, because the parser's stream wrapper takes over the position it
    // finds.
    stream->seek(0, common::seek_where::beg);
    sis_parser parser(std::move(stream));
    sis_contents contents;
    if (controller_only) {
        contents.controller = parser.parse_controller(false);
    } else {
        // The result is not used, but the call moves the stream past the four header words to the
        // contents field.
        parser.parse_header();
        contents = parser.parse_contents();
    }
    if (parser.failed()) {
        LOG_WARN(loader, "SIS parse failed: {}", parser.error());
        if (error) {
            *error = parser.error();
        }
        return std::nullopt;
    }
    return contents;
}

std::optional<sis_contents> parse_sis(const host_path &path, bool controller_only, std::string *error) {
    auto stream = std::make_shared<common::ro_std_file_stream>(path);
    if (!stream->valid()) {
        if (error) {
            *error = "cannot open the file";
        }
        return std::nullopt;
    }
    return parse_sis(std::move(stream), controller_only, error);
}

sis_parser::sis_parser(const host_path &path)
    : sis_parser(std::make_shared<common::ro_std_file_stream>(path)) {
}

// A null stream leaves a limit of 0, so the first value read fails with an error text and no
// stream is touched.
sis_parser::sis_parser(std::shared_ptr<common::ro_stream> stream) {
    if (stream) {
        stream_ = std::make_shared<tracked_stream>(std::move(stream));
    }
    limit_ = stream_ ? stream_->size() : 0;
    add_record_input(limit_);
}

// The memory allowed for records grows with the bytes supplied. Both the product and the sum stop
// at the largest u64 value, since a wrapped one would shrink the budget.
void sis_parser::add_record_input(u64 stream_size) {
    const u64 room = stream_size > ~u64{0} / sis_record_bytes_per_input_byte
                         ? ~u64{0}
                         : stream_size * sis_record_bytes_per_input_byte;
    record_budget_ = room > ~u64{0} - record_budget_ ? ~u64{0} : record_budget_ + room;
}

// Charges one record against the budget, because a field of a few bytes in the file can need a
// much larger structure in memory. A record of 200 bytes costs 248 with its overhead. Call it
// before allocating.
bool sis_parser::take_record(u64 size) {
    if (failed()) {
        return false;
    }
    size += shared_record_overhead;
    if (size > record_budget_) {
        return fail(fmt::format("the records read up to {} would take more host memory than the package's size allows",
                                position()));
    }
    record_budget_ -= size;
    return true;
}

// Moves a parsed record into shared storage and stamps it with the array's element type, as
// elements carry no type word of their own. Null means that parsing had failed or that the budget
// is spent; failed() is then true.
template <typename T>
std::shared_ptr<sis_field> sis_parser::keep(T &&record, u32 element_type) {
    using record_type = std::decay_t<T>;
    if (!take_record(sizeof(record_type))) {
        return nullptr;
    }
    auto element = std::make_shared<record_type>(std::forward<T>(record));
    element->type = element_type;
    return element;
}

sis_parser::~sis_parser() {
    alternative_.reset();
    stream_.reset();
}

// Keeps only the first reason, as later ones tend to follow from it. The result is false on each
// call, so a caller can fail and return in one statement.
bool sis_parser::fail(std::string reason) {
    if (error_.empty()) {
        error_ = std::move(reason);
    }
    return false;
}

u64 sis_parser::position() {
    return stream_ ? stream_->tell() : 0;
}

// Measured to the end of the current field, not of the stream. Alignment can step past that end,
// which counts as 0 left.
u64 sis_parser::bytes_left() {
    const u64 at = position();
    return at < limit_ ? limit_ - at : 0;
}

// The one place where payload bytes are taken from the stream by the parse methods. The limit test
// keeps a field from reading into its neighbour. A size of 0 does not touch the stream, which may
// be null.
bool sis_parser::read_bytes(void *buffer, u64 size) {
    if (failed()) {
        return false;
    }
    if (size > bytes_left()) {
        return fail(fmt::format("{} bytes wanted at {}, {} left in the field", size, position(), bytes_left()));
    }
    if (size != 0 && stream_->read(buffer, size) != size) {
        return fail(fmt::format("short read of {} bytes at {}", size, position()));
    }
    return true;
}

// Reads little-endian whatever the host's order. On failure the value is left as it was, so a
// record keeps what it was built with.
template <typename T>
bool sis_parser::read_value(T &value) {
    u8 raw[sizeof(T)];
    if (!read_bytes(raw, sizeof(T))) {
        return false;
    }
    value = common::load_le<T>(raw);
    return true;
}

bool sis_parser::read_sized_bytes(std::vector<u8> &out, u64 size, const char *what) {
    if (failed()) {
        return false;
    }
    // Checked before sizing the buffer, so a huge length costs nothing.
    if (size > bytes_left()) {
        return fail(fmt::format("{} of {} bytes at {} runs past its field", what, size, position()));
    }
    out.resize(static_cast<std::size_t>(size));
    return read_bytes(out.data(), size);
}

// Returns the next type word without moving, or 0 if the current field has fewer than 4 bytes
// left. Optional children are detected with it, and the limit keeps a field that follows the
// parent from being taken for one of its children.
u32 sis_parser::peek_type() {
    if (failed() || bytes_left() < 4) {
        return 0;
    }
    u32 type = 0;
    u8 raw[4];
    peek(raw, 4, 1, stream_.get());
    type = common::load_le<u32>(raw);
    return type;
}

// Reads the header and makes the field the new limit. The type word is stored but not compared
// with an expected one, so the order of the calls in the parse methods is what gives each field
// its meaning. Pass type_absent for array elements, whose type stands once in the array.
bool sis_parser::enter_field(sis_field &field, bool type_absent, u64 &outer) {
    if (failed()) {
        return false;
    }
    const u64 at = position();
    if (!type_absent && !read_value(field.type)) {
        return false;
    }
    u32 low = 0;
    if (!read_value(low)) {
        return false;
    }
    field.len = low;
    if (low & long_form_bit) {
        u32 high = 0;
        if (!read_value(high)) {
            return false;
        }
        // The first word gives the low 31 bits and the second the bits above: 0x80000010 followed
        // by 1 is 2^31 + 16 = 2147483664.
        field.len = (static_cast<u64>(high) << 31) | (low & ~long_form_bit);
    }
    // A child has to fit in what its parent has left, so limits only shrink on the way down.
    if (field.len > bytes_left()) {
        return fail(fmt::format("field of type {} at {} declares {} bytes, {} left", field.type, at, field.len,
                                bytes_left()));
    }
    // Every path by which the reader recurses enters a field, so this one
    // count bounds them all: each level costs the file a few bytes but the
    // reader a few stack frames.
    if (field_depth_ >= sis_max_nesting) {
        return fail(fmt::format("fields nested deeper than {} at {}", sis_max_nesting, at));
    }
    // Reached only after all the tests, in step with field_scope, which calls leave_field only
    // when this method succeeded.
    field_depth_++;
    outer = limit_;
    limit_ = position() + field.len;
    return true;
}

// Depth and limit are restored even after a failure, so they stay balanced while the calls unwind;
// only the seek is left out then.
void sis_parser::leave_field(const sis_field &field, u64 start, u64 outer) {
    field_depth_--;
    limit_ = outer;
    if (failed()) {
        return;
    }
    // Goes to the declared end however much the method read, so unread trailing bytes are skipped.
    // A payload of 5 bytes from 20 ends at 25, and alignment moves on to 28.
    stream_->seek(static_cast<s64>(start + field.len), common::seek_where::beg);
    valid_offset();
}

// The inflated bytes count as further input, so they raise the record budget too. Positions start
// again from 0 in the new stream.
void sis_parser::switch_to_buf_stream(char *data, std::size_t size) {
    alternative_ = std::make_shared<common::ro_buf_stream>(reinterpret_cast<const u8 *>(data), size);
    alternative_limit_ = size;
    add_record_input(size);
    switch_stream();
}

// Only stores the stream; reading moves to it with the next switch_stream. A null stream gets a
// limit of 0.
void sis_parser::set_alternative_stream(std::shared_ptr<common::ro_stream> stream) {
    alternative_ = std::move(stream);
    alternative_limit_ = alternative_ ? alternative_->size() : 0;
    add_record_input(alternative_limit_);
}

// The limits are swapped with the streams because a limit is a position in its own stream. A
// second call restores the first state.
void sis_parser::switch_stream() {
    std::swap(stream_, alternative_);
    std::swap(limit_, alternative_limit_);
}

// Rounds up to a multiple of 4 counted from the start of the stream, not of the field: 25 becomes
// 28, and 28 stays.
void sis_parser::valid_offset() {
    if (!stream_) {
        return;
    }
    const u64 at = stream_->tell();
    if (at % 4 != 0) {
        stream_->seek(static_cast<s64>(4 - at % 4), common::seek_where::cur);
    }
}

// Refuses to leave the current field; the stream then stays where it is and the parser has failed.
void sis_parser::jump_t(u32 count) {
    if (!stream_) {
        return;
    }
    if (count > bytes_left()) {
        fail(fmt::format("jump of {} bytes at {} runs past its field", count, position()));
        return;
    }
    stream_->seek(count, common::seek_where::cur);
}

// Reads a header only. Unlike enter_field it neither narrows the limit nor counts depth, so no
// scope brings the stream to the field's end: the caller has to move past the payload itself.
void sis_parser::parse_field_child(sis_field *field, bool type_absent) {
    if (failed()) {
        return;
    }
    if (!type_absent) {
        read_value(field->type);
    }
    u32 low = 0;
    if (!read_value(low)) {
        return;
    }
    field->len = low;
    if (low & long_form_bit) {
        u32 high = 0;
        read_value(high);
        field->len = (static_cast<u64>(high) << 31) | (low & ~long_form_bit);
    }
}

// These are four bare words without a field header. Their values are stored and not judged here.
sis_header sis_parser::parse_header() {
    sis_header header;
    read_value(header.uid1);
    read_value(header.uid2);
    read_value(header.uid3);
    read_value(header.uid_checksum);
    LOG_INFO(loader, "Header UID: 0x{:x}", header.uid3);
    return header;
}

sis_string sis_parser::parse_string(bool type_absent) {
    sis_string str;
    field_scope scope(*this, str, type_absent);
    if (!scope.ok) {
        return str;
    }
    std::vector<u8> raw;
    // The length counts bytes, two for each unit. An odd last byte is left out and skipped with
    // the field: 7 bytes give 3 units.
    if (read_sized_bytes(raw, str.len & ~u64{1}, "string")) {
        str.str.resize(raw.size() / 2);
        for (std::size_t i = 0; i < str.str.size(); i++) {
            str.str[i] = static_cast<char16_t>(common::load_le<u16>(raw.data() + 2 * i));
        }
    }
    return str;
}

// Chooses the reader by the type that the array declares. Null has two causes, an element type not
// listed here or a refusal by keep, and parse_array treats both as the end of the array.
std::shared_ptr<sis_field> sis_parser::parse_element(u32 element_type) {
    switch (static_cast<sis_field_type>(element_type)) {
    case sis_field_type::string:
        return keep(parse_string(true), element_type);
    case sis_field_type::language:
        return keep(parse_supported_lang(true), element_type);
    case sis_field_type::controller:
        return keep(parse_controller(true), element_type);
    case sis_field_type::dependency:
        return keep(parse_dependency(true), element_type);
    case sis_field_type::property:
        return keep(parse_property(true), element_type);
    case sis_field_type::file_description:
        return keep(parse_file_description(true), element_type);
    case sis_field_type::if_block:
        return keep(parse_if(true), element_type);
    case sis_field_type::else_if:
        return keep(parse_if_else(true), element_type);
    case sis_field_type::expression:
        return keep(parse_expression(true), element_type);
    case sis_field_type::data_unit:
        return keep(parse_data_unit(true), element_type);
    case sis_field_type::file_data:
        return keep(parse_file_data(true), element_type);
    case sis_field_type::supported_option:
        return keep(parse_supported_option(true), element_type);
    case sis_field_type::signature:
        return keep(parse_signature(true), element_type);
    default:
        return nullptr;
    }
}

sis_array sis_parser::parse_array() {
    sis_array array;
    field_scope scope(*this, array, false);
    // An array too short for its element type is taken as empty and does not fail the parse.
    if (!scope.ok || array.len < 4 || !read_value(array.element_type)) {
        return array;
    }
    // Every element reads at least its length word, so the loop advances.
    while (!failed() && position() < limit_) {
        auto element = parse_element(array.element_type);
        if (!element || failed()) {
            // An element type without a reader: the array's end is next.
            break;
        }
        // Only complete elements get here; one that was being read when the parse failed has been
        // dropped.
        array.fields.push_back(std::move(element));
        valid_offset();
    }
    return array;
}

// With skip_data only the algorithm, the size and the position are noted and the payload is passed
// over, which keeps large file data out of memory. Otherwise the bytes end up in
// uncompressed_data, inflated or copied.
sis_compressed sis_parser::parse_compressed(bool skip_data) {
    sis_compressed compressed;
    field_scope scope(*this, compressed, false);
    if (!scope.ok) {
        return compressed;
    }
    if (compressed.len < 12) {
        fail(fmt::format("compressed field of {} bytes at {}", compressed.len, position()));
        return compressed;
    }
    if (!read_value(compressed.algorithm) || !read_value(compressed.uncompressed_size)) {
        return compressed;
    }
    // A position in the stream being read at the time, with the stored bytes starting right there.
    compressed.offset = position();
    // 12 bytes are the algorithm and the uncompressed size, so a field of 112 bytes stores 100.
    // The length test above keeps this from wrapping.
    const u64 stored = compressed.len - 12;
    if (skip_data) {
        stream_->seek(static_cast<s64>(stored), common::seek_where::cur);
        return compressed;
    }
    if (compressed.algorithm == 1) {
        // The declared size is allocated before inflating, so it is bounded first; a few stored
        // bytes could otherwise ask for any amount.
        if (compressed.uncompressed_size > sis_max_controller_size) {
            fail(fmt::format("compressed field inflates to {} bytes, above {}", compressed.uncompressed_size,
                             sis_max_controller_size));
            return compressed;
        }
        if (!read_sized_bytes(compressed.compressed_data, stored, "compressed data")) {
            return compressed;
        }
        LOG_INFO(loader, "Inflating chunk, size: {}", stored);
        compressed.uncompressed_data.resize(static_cast<std::size_t>(compressed.uncompressed_size));
        if (!inflate_exact(compressed.compressed_data, compressed.uncompressed_data)) {
            fail(fmt::format("compressed field at {} does not inflate to its {} bytes", compressed.offset,
                             compressed.uncompressed_size));
        }
        return compressed;
    }
    // Algorithms other than 1 are read as plain bytes. The declared size may be smaller than the
    // stored part, and the rest is skipped with the field.
    if (compressed.uncompressed_size > stored) {
        fail(fmt::format("stored field of {} bytes holds {}", compressed.uncompressed_size, stored));
        return compressed;
    }
    read_sized_bytes(compressed.uncompressed_data, compressed.uncompressed_size, "stored data");
    return compressed;
}

sis_contents sis_parser::parse_contents() {
    sis_contents contents;
    field_scope scope(*this, contents, false);
    if (!scope.ok) {
        return contents;
    }
    // Both checksums are optional. They are stored for the caller and not compared with the data
    // here.
    if (peek_type() == static_cast<u32>(sis_field_type::controller_checksum)) {
        contents.controller_checksum = parse_controller_checksum();
    }
    if (peek_type() == static_cast<u32>(sis_field_type::data_checksum)) {
        contents.data_checksum = parse_data_checksum();
    }
    sis_compressed compressed = parse_compressed(false);
    if (failed()) {
        return contents;
    }
    // The stream reads from this buffer; compressed lives until the method returns, which is after
    // the switch back.
    switch_to_buf_stream(reinterpret_cast<char *>(compressed.uncompressed_data.data()),
                         compressed.uncompressed_data.size());
    contents.controller = parse_controller(false);
    LOG_INFO(loader, "Current stream position: {}, compressed data size: {}", position(),
             compressed.uncompressed_size);
    // Done after a failed controller as well, so that this method's scope ends on the package
    // stream. That stream still stands behind the compressed field, where the data field begins.
    switch_stream();
    alternative_.reset();
    LOG_INFO(loader, "Pos after reading controller: {}", position());
    contents.data = parse_data();
    return contents;
}

// Keeps a raw copy of the whole payload and then parses the same bytes again from the start. The
// children are read by position, except for the logo and the signature chains, which are
// recognised by their type.
sis_controller sis_parser::parse_controller(bool type_absent) {
    sis_controller controller;
    field_scope scope(*this, controller, type_absent);
    if (!scope.ok) {
        return controller;
    }
    // Controllers inside this one are embedded packages.
    struct open_controller {
        // Counts the controllers being parsed right now; the destructor takes one off on each
        // return path.
        int &count;
        explicit open_controller(int &c)
            : count(++c) {}
        ~open_controller() {
            --count;
        }
    } open(controllers_open_);
    // The outermost controller is not charged. Each embedded one copies its whole payload, the
    // controllers nested in it included, so the sum grows with depth: 10 KB that contain an
    // embedded 8 KB count as 18 KB. The sum is not reduced afterwards.
    if (controllers_open_ > 1) {
        embedded_bytes_ += controller.len;
        if (embedded_bytes_ > sis_max_embedded_bytes) {
            fail(fmt::format("embedded controllers hold more than {} bytes", sis_max_embedded_bytes));
            return controller;
        }
    }
    if (!read_sized_bytes(controller.raw_data, controller.len, "controller")) {
        return controller;
    }
    // Back to the first payload byte, since the raw copy has consumed the field to its end.
    stream_->seek(static_cast<s64>(scope.start), common::seek_where::beg);
    controller.info = parse_info();
    controller.options = parse_supported_options();
    controller.langs = parse_supported_langs();
    LOG_INFO(loader, "Prequisites read position: {}", position());
    controller.prerequisites = parse_prerequisites();
    controller.properties = parse_properties();
    if (peek_type() == static_cast<u32>(sis_field_type::logo)) {
        controller.logo = parse_logo();
    }
    controller.install_block = parse_install_block(false);
    // There may be no chain or several. The budget is charged last in the condition, so only for a
    // chain that is really there, and a refusal ends the loop.
    while (!failed() && peek_type() == static_cast<u32>(sis_field_type::signature_certificate_chain) &&
           take_record(sizeof(sis_sig_cert_chain))) {
        controller.sigs.push_back(parse_sig_cert_chain(false));
    }
    controller.idx = parse_data_index();
    return controller;
}

// Each child is taken by position, so these calls must keep the order of the file: a swapped pair
// would not be noticed by type but would fill the wrong records.
sis_info sis_parser::parse_info() {
    sis_info info;
    field_scope scope(*this, info, false);
    if (!scope.ok) {
        return info;
    }
    info.uid = parse_uid();
    LOG_INFO(loader, "UID: 0x{:x}", info.uid.uid);
    info.vendor_name = parse_string(false);
    info.names = parse_array();
    info.vendor_names = parse_array();
    info.version = parse_version();
    info.creation_date = parse_date_time();
    LOG_INFO(loader, "Creation date: {}/{}/{}", info.creation_date.date.year, info.creation_date.date.month,
             info.creation_date.date.day);
    LOG_INFO(loader, "Creation time: {}:{}:{}", info.creation_date.time.hours, info.creation_date.time.minutes,
             info.creation_date.time.seconds);
    // These two are bare values at the end of the payload, without field headers.
    read_value(info.install_type);
    read_value(info.install_flags);
    return info;
}

sis_uid sis_parser::parse_uid() {
    sis_uid uid;
    field_scope scope(*this, uid, false);
    if (scope.ok) {
        read_value(uid.uid);
    }
    return uid;
}

sis_version sis_parser::parse_version() {
    sis_version version;
    field_scope scope(*this, version, false);
    if (scope.ok) {
        read_value(version.major);
        read_value(version.minor);
        read_value(version.build);
    }
    return version;
}

sis_version_range sis_parser::parse_version_range() {
    sis_version_range range;
    field_scope scope(*this, range, false);
    if (!scope.ok) {
        return range;
    }
    range.from_version = parse_version();
    // The upper version is optional; without it to_version keeps its initial state.
    if (peek_type() == static_cast<u32>(sis_field_type::version)) {
        range.to_version = parse_version();
    }
    return range;
}

sis_date sis_parser::parse_date() {
    sis_date date;
    field_scope scope(*this, date, false);
    if (scope.ok) {
        read_value(date.year);
        read_value(date.month);
        read_value(date.day);
    }
    return date;
}

sis_time sis_parser::parse_time() {
    sis_time time;
    field_scope scope(*this, time, false);
    if (scope.ok) {
        read_value(time.hours);
        read_value(time.minutes);
        read_value(time.seconds);
    }
    return time;
}

sis_date_time sis_parser::parse_date_time() {
    sis_date_time date_time;
    field_scope scope(*this, date_time, false);
    if (scope.ok) {
        date_time.date = parse_date();
        date_time.time = parse_time();
    }
    return date_time;
}

sis_supported_options sis_parser::parse_supported_options() {
    sis_supported_options options;
    field_scope scope(*this, options, false);
    if (scope.ok) {
        options.options = parse_array();
    }
    return options;
}

sis_supported_option sis_parser::parse_supported_option(bool type_absent) {
    sis_supported_option option;
    field_scope scope(*this, option, type_absent);
    if (scope.ok) {
        option.name = parse_string(false);
    }
    return option;
}

sis_supported_langs sis_parser::parse_supported_langs() {
    sis_supported_langs langs;
    field_scope scope(*this, langs, false);
    if (scope.ok) {
        langs.langs = parse_array();
    }
    return langs;
}

sis_supported_lang sis_parser::parse_supported_lang(bool type_absent) {
    sis_supported_lang lang;
    field_scope scope(*this, lang, type_absent);
    if (scope.ok) {
        read_value(lang.lang);
    }
    return lang;
}

sis_prerequisites sis_parser::parse_prerequisites() {
    sis_prerequisites prerequisites;
    field_scope scope(*this, prerequisites, false);
    if (!scope.ok) {
        return prerequisites;
    }
    // Both arrays are read without a test, so they have to be present even when empty, targets
    // first.
    prerequisites.target_devices = parse_array();
    LOG_INFO(loader, "Position after reading targets pres: {}", position());
    prerequisites.dependencies = parse_array();
    LOG_INFO(loader, "Position after reading all pres: {}", position());
    return prerequisites;
}

sis_dependency sis_parser::parse_dependency(bool type_absent) {
    sis_dependency dependency;
    field_scope scope(*this, dependency, type_absent);
    if (scope.ok) {
        dependency.uid = parse_uid();
        dependency.ver_range = parse_version_range();
        dependency.dependency_names = parse_array();
    }
    return dependency;
}

sis_properties sis_parser::parse_properties() {
    LOG_INFO(loader, "Properties read position: {}", position());
    sis_properties properties;
    field_scope scope(*this, properties, false);
    if (scope.ok) {
        properties.properties = parse_array();
    }
    return properties;
}

sis_property sis_parser::parse_property(bool type_absent) {
    sis_property property;
    field_scope scope(*this, property, type_absent);
    if (scope.ok) {
        read_value(property.key);
        read_value(property.value);
    }
    return property;
}

// The logo field wraps a complete file description that has its own type and length words.
sis_logo sis_parser::parse_logo() {
    sis_logo logo;
    field_scope scope(*this, logo, false);
    if (scope.ok) {
        logo.logo = parse_file_description(false);
    }
    return logo;
}

// This is where the tree recurses: embedded_sis can hold whole controllers, and if_blocks lead to
// further install blocks. The depth count in enter_field bounds both.
sis_install_block sis_parser::parse_install_block(bool type_absent) {
    sis_install_block block;
    field_scope scope(*this, block, type_absent);
    if (scope.ok) {
        block.files = parse_array();
        block.embedded_sis = parse_array();
        block.if_blocks = parse_array();
    }
    return block;
}

sis_file_des sis_parser::parse_file_description(bool type_absent) {
    sis_file_des file;
    field_scope scope(*this, file, type_absent);
    if (!scope.ok) {
        return file;
    }
    file.target = parse_string(false);
    file.mime_type = parse_string(false);
    // Only the capabilities may be missing. Reading the hash without this test would take a
    // capabilities field for it.
    if (peek_type() == static_cast<u32>(sis_field_type::capabilities)) {
        file.caps = parse_caps();
    }
    file.hash = parse_hash();
    LOG_INFO(loader, "File detected: {}", narrow(file.target.str));
    // From here on the payload holds bare values behind the child fields, read in stored order.
    read_value(file.operation);
    read_value(file.operation_options);
    read_value(file.length);
    read_value(file.uncompressed_length);
    read_value(file.idx);
    return file;
}

sis_caps sis_parser::parse_caps() {
    sis_caps caps;
    field_scope scope(*this, caps, false);
    if (scope.ok) {
        // There is no count in the payload; the field's length is the size of the set.
        read_sized_bytes(caps.raw_caps, caps.len, "capabilities");
    }
    return caps;
}

// The hash is kept for the caller; nothing here compares it with the file's data.
sis_hash sis_parser::parse_hash() {
    sis_hash hash;
    field_scope scope(*this, hash, false);
    if (scope.ok) {
        read_value(hash.algorithm);
        hash.hash_data = parse_blob();
    }
    return hash;
}

sis_blob sis_parser::parse_blob() {
    sis_blob blob;
    field_scope scope(*this, blob, false);
    if (scope.ok) {
        read_sized_bytes(blob.raw_data, blob.len, "blob");
    }
    return blob;
}

// The condition, the block it guards and then the alternatives, in stored order. An alternative
// has a condition and a block but no alternatives of its own.
sis_if sis_parser::parse_if(bool type_absent) {
    sis_if block;
    field_scope scope(*this, block, type_absent);
    if (scope.ok) {
        block.expr = parse_expression(false);
        block.install_block = parse_install_block(false);
        block.else_ifs = parse_array();
    }
    return block;
}

sis_else_if sis_parser::parse_if_else(bool type_absent) {
    sis_else_if block;
    field_scope scope(*this, block, type_absent);
    if (scope.ok) {
        block.expr = parse_expression(false);
        block.install_block = parse_install_block(false);
    }
    return block;
}

// The operator and the integer are read for each expression, and the operator decides which
// children follow. A logical_not has only a left side, func_app_properties has both, and a string
// primitive has text and no sides.
sis_expression sis_parser::parse_expression(bool type_absent) {
    sis_expression expr;
    field_scope scope(*this, expr, type_absent);
    if (!scope.ok || !read_value(expr.op) || !read_value(expr.int_value)) {
        return expr;
    }
    const u32 op = expr.op;
    if (op == func_exists || op == prim_type_string) {
        expr.str_value = parse_string(false);
    }
    // The range tests depend on the order of the operator values: logical_not must lie above
    // logical_or to get a left side and no right one. The budget is charged last, so only when a
    // child is about to be read.
    if (((op >= op_equal && op <= logical_not) || op == func_app_properties || op == func_device_properties) &&
        take_record(sizeof(sis_expression))) {
        expr.left_expr = std::make_shared<sis_expression>(parse_expression(false));
    }
    // Has to follow the left side, which comes first in the stream. If that failed, take_record
    // refuses and no right side is made.
    if (((op >= op_equal && op <= logical_or) || op == func_app_properties) && take_record(sizeof(sis_expression))) {
        expr.right_expr = std::make_shared<sis_expression>(parse_expression(false));
    }
    return expr;
}

// Signatures and certificates are only collected here as stored bytes; no verification takes
// place.
sis_sig_cert_chain sis_parser::parse_sig_cert_chain(bool type_absent) {
    sis_sig_cert_chain chain;
    field_scope scope(*this, chain, type_absent);
    if (scope.ok) {
        chain.sigs = parse_array();
        chain.cert_chain = parse_cert_chain(false);
    }
    return chain;
}

sis_sig sis_parser::parse_signature(bool type_absent) {
    sis_sig sig;
    field_scope scope(*this, sig, type_absent);
    if (scope.ok) {
        sig.algorithm = parse_signature_algorithm(false);
        sig.signature_data = parse_blob();
    }
    return sig;
}

sis_signature_algorithm sis_parser::parse_signature_algorithm(bool type_absent) {
    sis_signature_algorithm algorithm;
    field_scope scope(*this, algorithm, type_absent);
    if (scope.ok) {
        algorithm.algorithm = parse_string(false);
    }
    return algorithm;
}

sis_cert_chain sis_parser::parse_cert_chain(bool type_absent) {
    sis_cert_chain chain;
    field_scope scope(*this, chain, type_absent);
    if (scope.ok) {
        // The certificates stay one undivided block of bytes.
        chain.cert_data = parse_blob();
    }
    return chain;
}

sis_data_index sis_parser::parse_data_index() {
    sis_data_index index;
    field_scope scope(*this, index, false);
    if (scope.ok) {
        read_value(index.data_index);
    }
    return index;
}

sis_controller_checksum sis_parser::parse_controller_checksum() {
    sis_controller_checksum sum;
    field_scope scope(*this, sum, false);
    if (scope.ok) {
        read_value(sum.sum);
    }
    return sum;
}

sis_data_checksum sis_parser::parse_data_checksum() {
    sis_data_checksum sum;
    field_scope scope(*this, sum, false);
    if (scope.ok) {
        read_value(sum.sum);
    }
    return sum;
}

sis_data sis_parser::parse_data() {
    sis_data data;
    field_scope scope(*this, data, false);
    if (scope.ok) {
        data.data_units = parse_array();
    }
    return data;
}

// The middle of three levels: the data field holds an array of units, and each unit holds an array
// with the data of its files.
sis_data_unit sis_parser::parse_data_unit(bool type_absent) {
    sis_data_unit unit;
    field_scope scope(*this, unit, type_absent);
    if (scope.ok) {
        unit.data_unit = parse_array();
    }
    return unit;
}

sis_file_data sis_parser::parse_file_data(bool type_absent) {
    sis_file_data data;
    field_scope scope(*this, data, type_absent);
    if (scope.ok) {
        // Passing true records only where the packed bytes lie and their sizes. In a full package
        // that position belongs to the package stream, which is active again by the time the data
        // field is parsed.
        data.raw_data = parse_compressed(true);
    }
    return data;
}

} // namespace tavrin::loader
