/*
 * Reads an old-format SIS package from a stream into a sis_old value: header fields, a tree of
 * file records and conditions, language codes and component names. parse_sis_old decodes the
 * header first, because the record layout and language count in it decide how many words a file
 * record takes. It then collects the records into a flat list, and build_tree nests them into
 * blocks. A single old_reader serves the whole parse, so its position and its allowance for name
 * bytes are shared by every step. File contents are not loaded; only their lengths and offsets are
 * kept.
 */
#include <loader/sis_old.h>

#include <common/buffer.h>
#include <common/byte_reader.h>
#include <common/log.h>
#include <common/path.h>

#include <utility>

// Runs on the thread of the installation (or tool) that reads the package.

namespace tavrin::loader {

namespace {

// An if or else-if record until the block tree is built from it.
struct condition_record : sis_old_file_record {
    // Owned here only until build_tree moves it into the block's condition; null afterwards.
    std::unique_ptr<sis_old_expression> expr;
    using sis_old_file_record::sis_old_file_record;
};

class old_reader {
    // Held by reference, so the stream must outlive the reader. The seeks in text() and those of
    // parse_sis_old move the position that the word reads continue from.
    common::ro_stream &stream_;
    common::byte_reader reader_;
    u64 size_;
    // Names may share their bytes, but together they hold no more than the
    // file: 65,535 names of the file's length each would ask for tens of GB.
    u64 text_left_;
    // Set only when the running total is exceeded, not when a single length is larger than the
    // file. parse_sis_old relies on that difference when it reads the component names.
    bool text_budget_spent_ = false;

public:
    explicit old_reader(common::ro_stream &stream)
        : stream_(stream)
        , reader_(stream)
        , size_(stream.size())
        , text_left_(size_) {}

    u64 size() const {
        return size_;
    }

    // Whether the names read so far asked for more than the file holds.
    bool text_budget_spent() const {
        return text_budget_spent_;
    }

    bool word(u32 &value) {
        return reader_.read(value);
    }

    bool words(std::vector<u32> &values, u64 count) {
        // Every word is in the file, so a count above what is left is short.
        if (count > stream_.left() / 4) {
            return false;
        }
        values.resize(static_cast<std::size_t>(count));
        for (u32 &value : values) {
            if (!reader_.read(value)) {
                return false;
            }
        }
        return true;
    }

    // UTF-16 text of `length` bytes at `offset`; the position comes back.
    // Bytes beyond the file stay zero. A length the file cannot hold, or one
    // that takes the names read so far past the file's size, is refused
    // before anything is sized.
    bool text(u32 length, u32 offset, std::u16string &out, bool whole) {
        if (length > size_) {
            return false;
        }
        // The length is charged before the bytes are read, so names that share bytes each pay in
        // full. In a 1000-byte file, a first name of 600 leaves 400, and a second name of 600 is
        // refused.
        if (length > text_left_) {
            // Later refusals stay silent, so the log gets one line per reader.
            if (!text_budget_spent_) {
                LOG_ERROR(packages, "Names of the package ask for more than its {} bytes", size_);
            }
            text_budget_spent_ = true;
            return false;
        }
        text_left_ -= length;
        // Names lie elsewhere in the file, while the caller is in the middle of a record; the
        // position saved here lets it go on with the next word.
        const u64 back = stream_.tell();
        std::vector<u8> raw(length, 0);
        u64 got = 0;
        if (offset < size_) {
            stream_.seek(offset, common::seek_where::beg);
            got = stream_.read(raw.data(), length);
        }
        stream_.seek(static_cast<s64>(back), common::seek_where::beg);
        // Comes after the seek back, so the position is restored on this failure too.
        if (whole && got < length) {
            return false;
        }
        // An odd length rounds up when the text must be whole and down otherwise. Five bytes give
        // 3 units with whole set, the last with a zero high byte, and 2 units without it.
        out.assign((static_cast<u64>(length) + (whole ? 1 : 0)) / 2, u'\0');
        for (std::size_t i = 0; i < out.size(); i++) {
            const u16 lo = 2 * i < raw.size() ? raw[2 * i] : 0;
            const u16 hi = 2 * i + 1 < raw.size() ? raw[2 * i + 1] : 0;
            out[i] = static_cast<char16_t>(lo | (hi << 8));
        }
        return true;
    }

    std::unique_ptr<sis_old_expression> expression(int depth);
};

// Reads one node in prefix order: the type word, then either its operands, recursively, or two
// words for a leaf. A binary node over two number leaves takes 4 + 12 + 12 = 28 bytes. Any failure
// below returns null through every level, so a partial tree is never handed out.
std::unique_ptr<sis_old_expression> old_reader::expression(int depth) {
    // Bounds the recursion, since the file decides how deep it goes. The root is depth 0, so
    // depths up to sis_old_max_nesting - 1 are accepted.
    if (depth >= sis_old_max_nesting) {
        LOG_ERROR(packages, "If/else expression nested deeper than {}", sis_old_max_nesting);
        return nullptr;
    }
    u32 type = 0;
    if (!word(type)) {
        return nullptr;
    }
    if (type > 14) {
        LOG_ERROR(packages, "Unrecognised if/else expression type {}!", type);
        return nullptr;
    }
    if (type <= 7 || type == 10) {
        auto node = std::make_unique<sis_old_binary_expression>(type);
        node->left = expression(depth + 1);
        if (!node->left) {
            return nullptr;
        }
        node->right = expression(depth + 1);
        if (!node->right) {
            return nullptr;
        }
        return node;
    }
    if (type == 8 || type == 9 || type == 11) {
        auto node = std::make_unique<sis_old_unary_expression>(type);
        node->operand = expression(depth + 1);
        if (!node->operand) {
            return nullptr;
        }
        return node;
    }
    if (type == 12) {
        auto node = std::make_unique<sis_old_string_expression>(type);
        u32 length = 0;
        u32 offset = 0;
        if (!word(length) || !word(offset) || !text(length, offset, node->text, true)) {
            return nullptr;
        }
        return node;
    }
    u32 value = 0;
    // Types 13 and 14 use only the first word. The second still has to be read, so that the next
    // node starts at the right place.
    u32 skipped = 0;
    if (!word(value) || !word(skipped)) {
        return nullptr;
    }
    if (type == 13) {
        auto node = std::make_unique<sis_old_attribute_expression>(type);
        node->value = value;
        return node;
    }
    auto node = std::make_unique<sis_old_number_expression>(type);
    node->value = value;
    return node;
}

// The caller has already read the type word. pkg must have lang_count and layout set, since they
// fix the size of the record: with one data entry it is 36 bytes in layout 1 and 48 in layout 2,
// type word included.
std::unique_ptr<sis_old_file> read_file_record(old_reader &in, u32 type, const sis_old &pkg) {
    auto file = std::make_unique<sis_old_file>(type);
    u32 src_length = 0, src_offset = 0, dest_length = 0, dest_offset = 0;
    if (!in.word(file->file_type) || !in.word(file->file_details) || !in.word(src_length) ||
        !in.word(src_offset) || !in.word(dest_length) || !in.word(dest_offset)) {
        return nullptr;
    }
    const u64 count = type == sis_old_record_file ? 1 : pkg.lang_count;
    // Stored as whole columns, not entry by entry. With 3 languages in layout 2, entry 1 is built
    // from words 1, 4 and 7 of the 9.
    std::vector<u32> lengths, offsets, uncompressed;
    if (!in.words(lengths, count) || !in.words(offsets, count)) {
        return nullptr;
    }
    if (pkg.layout == 2) {
        if (!in.words(uncompressed, count)) {
            return nullptr;
        }
    } else {
        // Layout 1 has no third column, so the stored length also serves as the uncompressed one.
        uncompressed = lengths;
    }
    file->data_entries.resize(lengths.size());
    for (std::size_t i = 0; i < lengths.size(); i++) {
        file->data_entries[i] = {lengths[i], offsets[i], uncompressed[i]};
    }
    // A name that runs past the end of the file is zero-filled, but a refused length fails the
    // record. text() restores the position, so the MIME words can be read straight after.
    if (!in.text(src_length, src_offset, file->source_name, false) ||
        !in.text(dest_length, dest_offset, file->dest_name, false)) {
        return nullptr;
    }
    if (pkg.layout == 2) {
        u32 mime_length = 0, mime_offset = 0;
        if (!in.word(mime_length) || !in.word(mime_offset) ||
            !in.text(mime_length, mime_offset, file->mime_type, false)) {
            return nullptr;
        }
    }
    return file;
}

// Records come in file order, so the statements run from the back.
bool build_tree(std::vector<std::unique_ptr<sis_old_file_record>> &records, sis_old_block &root) {
    // The path from the root to the block being filled. These pointers don't own; the blocks
    // belong to the tree and keep their address when their unique_ptr moves.
    std::vector<sis_old_block *> blocks{&root};
    // One entry per open if, counting the blocks it has put on the path: itself plus its else-ifs.
    // The entries add up to blocks.size() - 1, so an empty list means that the top is the root.
    std::vector<u32> opened;
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        std::unique_ptr<sis_old_file_record> &record = *it;
        sis_old_block *top = blocks.back();
        switch (record->record_type) {
        case sis_old_record_if:
        case sis_old_record_else_if: {
            const bool is_if = record->record_type == sis_old_record_if;
            if (!is_if && (opened.empty() || top->in_else)) {
                LOG_ERROR(packages, "Else-if without an open if");
                return false;
            }
            // The root is counted in blocks.size(), so exactly sis_old_max_nesting conditions may
            // be open at once. Else-ifs count too, as each nests one deeper.
            if (blocks.size() > static_cast<std::size_t>(sis_old_max_nesting)) {
                LOG_ERROR(packages, "Conditions nested deeper than {}", sis_old_max_nesting);
                return false;
            }
            auto block = std::make_unique<sis_old_block>();
            // The cast holds because parse_sis_old creates records of these two types only as
            // condition_record.
            block->condition = std::move(static_cast<condition_record &>(*record).expr);
            sis_old_block *inner = block.get();
            if (is_if) {
                opened.push_back(1);
            } else {
                // An else-if becomes an if nested in the false branch of the block before it, and
                // the same end-if closes both.
                top->in_else = 1;
                opened.back()++;
            }
            std::unique_ptr<sis_old_file_record> as_record = std::move(block);
            top->add_record(as_record);
            blocks.push_back(inner);
            break;
        }
        case sis_old_record_else:
            if (opened.empty() || top->in_else) {
                LOG_ERROR(packages, "Else without an open if");
                return false;
            }
            top->in_else = 1;
            break;
        case sis_old_record_end_if: {
            if (opened.empty()) {
                LOG_ERROR(packages, "End-if without an open if");
                return false;
            }
            // For if, else-if, else, end-if the path is root, A, B and the count is 2, so the
            // resize drops A and B together and leaves the root on top.
            const u32 count = opened.back();
            opened.pop_back();
            blocks.resize(blocks.size() - count);
            break;
        }
        default:
            top->add_record(record);
            break;
        }
    }
    if (!opened.empty()) {
        LOG_ERROR(packages, "An if is left open");
        return false;
    }
    return true;
}

} // namespace

// Takes the record over and leaves the caller's pointer null. in_else picks the branch, so it must
// be set before the first record of the false branch is added.
void sis_old_block::add_record(std::unique_ptr<sis_old_file_record> &record) {
    (in_else ? false_records : true_records).push_back(std::move(record));
}

// Starts at the stream's current position and leaves it after the expression. Returns null on
// failure; comparing the bytes consumed with a stated size is left to the caller.
std::unique_ptr<sis_old_expression> parse_sis_old_expression(common::ro_stream &stream) {
    old_reader in(stream);
    return in.expression(0);
}

std::optional<sis_old> parse_sis_old(common::ro_stream &stream) {
    std::vector<u8> head(sis_old_header_size);
    stream.seek(0, common::seek_where::beg);
    if (stream.read(head.data(), head.size()) != head.size()) {
        return std::nullopt;
    }
    sis_old pkg;
    auto u16_at = [&](u64 at) { return common::load_le<u16>(head, at); };
    auto u32_at = [&](u64 at) { return common::load_le<u32>(head, at); };
    pkg.uid1 = u32_at(0x00);
    pkg.uid2 = u32_at(0x04);
    pkg.uid3 = u32_at(0x08);
    pkg.uid4 = u32_at(0x0C);
    pkg.checksum = u16_at(0x10);
    pkg.lang_count = u16_at(0x12);
    pkg.file_count = u16_at(0x14);
    pkg.requisite_count = u16_at(0x16);
    pkg.install_lang = u16_at(0x18);
    pkg.install_files = u16_at(0x1A);
    pkg.install_drive = u16_at(0x1C);
    pkg.capability_count = u16_at(0x1E);
    pkg.installer_version = u32_at(0x20);
    pkg.options = u16_at(0x24);
    pkg.type = u16_at(0x26);
    pkg.major = u16_at(0x28);
    pkg.minor = u16_at(0x2A);
    pkg.variant = u32_at(0x2C);
    pkg.lang_offset = u32_at(0x30);
    pkg.files_offset = u32_at(0x34);
    pkg.requisites_offset = u32_at(0x38);
    pkg.certificates_offset = u32_at(0x3C);
    pkg.component_name_offset = u32_at(0x40);
    // Must be set before any file record is read, as read_file_record depends on it.
    pkg.layout = pkg.uid2 == 0x1000006D ? 1 : 2;

    old_reader in(stream);
    std::vector<std::unique_ptr<sis_old_file_record>> records;
    stream.seek(pkg.files_offset, common::seek_where::beg);
    for (u32 i = 0; i < pkg.file_count; i++) {
        u32 type = 0;
        if (!in.word(type)) {
            return std::nullopt;
        }
        switch (type) {
        case sis_old_record_file:
        case sis_old_record_multi_lang_file: {
            auto file = read_file_record(in, type, pkg);
            if (!file) {
                return std::nullopt;
            }
            records.push_back(std::move(file));
            break;
        }
        case sis_old_record_if:
        case sis_old_record_else_if: {
            u32 size = 0;
            if (!in.word(size)) {
                return std::nullopt;
            }
            // Taken after the size word, so the type and size words don't count towards the size
            // compared below. String operands don't either, since text() returns to where it was.
            const u64 start = stream.tell();
            auto condition = std::make_unique<condition_record>(type);
            condition->expr = in.expression(0);
            const u64 consumed = stream.tell() - start;
            if (!condition->expr || consumed != size) {
                LOG_WARN(packages,
                         "Parsed conditional expression type consumed read size does not match! (consumed={}, "
                         "ideal={})",
                         consumed, size);
                return std::nullopt;
            }
            records.push_back(std::move(condition));
            break;
        }
        case sis_old_record_else:
        case sis_old_record_end_if:
            records.push_back(std::make_unique<sis_old_file_record>(type));
            break;
        default:
            LOG_ERROR(packages, "Unrecognised file record type {}", type);
            break;
        }
    }
    if (!build_tree(records, pkg.root)) {
        return std::nullopt;
    }

    stream.seek(pkg.lang_offset, common::seek_where::beg);
    pkg.langs.resize(pkg.lang_count);
    for (u32 &lang : pkg.langs) {
        u16 code = 0;
        common::byte_reader(stream).read(code);
        // Codes are 16 bits wide in the file and widened here.
        lang = code;
    }

    stream.seek(pkg.component_name_offset, common::seek_where::beg);
    // All lengths come first, then all offsets, so both runs are read before any name is fetched.
    std::vector<u32> lengths(pkg.lang_count, 0);
    std::vector<u32> offsets(pkg.lang_count, 0);
    for (u32 &length : lengths) {
        in.word(length);
    }
    for (u32 &offset : offsets) {
        in.word(offset);
    }
    pkg.comp_names.resize(pkg.lang_count);
    for (std::size_t i = 0; i < lengths.size() && !in.text_budget_spent(); i++) {
        // Names the file cannot hold stay empty.
        in.text(lengths[i], offsets[i], pkg.comp_names[i], false);
    }
    // A single name longer than the file is tolerated and left empty, but exhausting the shared
    // allowance rejects the package.
    if (in.text_budget_spent()) {
        return std::nullopt;
    }
    return pkg;
}

// A file that can't be opened and a package that can't be parsed both give nullopt. The stream
// closes on return, so reading file data by the stored offsets needs the file opened again.
std::optional<sis_old> parse_sis_old(const host_path &path) {
    common::ro_std_file_stream stream(path);
    if (!stream.valid()) {
        return std::nullopt;
    }
    return parse_sis_old(stream);
}

} // namespace tavrin::loader
