// Drive and volume queries of the file server, answered from the drives
// mounted in io_system; sizes, volume names and the extended answers are
// fixed values.
//
// Threads: the OS thread inside the client's IPC send, under the kernel lock.
#include <services/fs/fs.h>

#include <common/log.h>
#include <kernel/svc/call_support.h>
#include <vfs/vfs.h>

#include <array>
#include <cstring>

namespace tavrin {

namespace {

// Media types as the client sees them. media_of translates from io_system's drive_media, whose
// numbers are a separate set.
constexpr u32 media_unknown = 1;
constexpr u32 media_hard_disk = 3;
constexpr u32 media_rom = 7;
constexpr u32 media_rotating = 10;

constexpr u32 drive_att_local = 0x01;
constexpr u32 drive_att_rom = 0x02;
constexpr u32 drive_att_redirected = 0x04;
// This bit lies above the low eight, so it fits the drive record but not the single byte per drive
// that drive_list returns.
constexpr u32 drive_att_hidden = 0x400;
constexpr u32 media_att_write_protected = 0x08;

// Flags of a list request: 0x400 alone asks for hidden drives, 0x40400 for the ones that are not
// hidden. The exclude bit has no effect without the hidden bit.
constexpr u32 list_flag_hidden = 0x400;
constexpr u32 list_flag_exclude = 0x40000;

constexpr u64 volume_bytes = 0x40000000;
// A client may send this in place of a drive number to mean the system drive; volume tests for it
// before reading the argument as signed.
constexpr u32 system_drive_request = 0x7FFFFFFF;

// Media kind 3 is not named by io_system.
constexpr s32 media_kind_rotating = 3;

struct media_answer {
    u32 media_type = 0;
    u32 base_attributes = 0;
};

// Switches on the plain number because kind 3 has no enumerator. An unknown kind gives media type
// 0, which differs from drive_media::none, reported as media_unknown (1).
media_answer media_of(drive_media kind) {
    switch (static_cast<s32>(kind)) {
    case static_cast<s32>(drive_media::none):
        return {media_unknown, 0};
    case static_cast<s32>(drive_media::physical):
        return {media_hard_disk, drive_att_local};
    case media_kind_rotating:
        return {media_rotating, drive_att_redirected};
    case static_cast<s32>(drive_media::rom):
        return {media_rom, drive_att_rom};
    default:
        return {};
    }
}

bool client_is_v2(epoc::version ver) { return ver.major >= 2; }

// Out-of-range numbers read as drives that are not mounted.
std::optional<drive> drive_entry(io_system *io, s64 number) {
    // The range is tested on the 64-bit number, before the cast to drive_number, so negative or
    // huge client values do not reach io_system.
    if (number < drive_a || number > drive_z) {
        return std::nullopt;
    }
    return io->get_drive_entry(static_cast<drive_number>(number));
}

// Sent to the client byte for byte, so field order and sizes are part of the interface: four
// 32-bit values at offsets 0 to 12, then the 64-bit one at 16.
struct io_param_answer {
    u32 block_size = 512;
    u32 cluster_size = 4096;
    u32 read_buffer = 8192;
    u32 write_buffer = 16384;
    u64 max_file_size = 0xFFFFFFFF;
};
static_assert(sizeof(io_param_answer) == 24);

} // namespace

// Hands out a zeroed record and, in size, how many of its bytes this client expects: 16 for
// version 1, 20 from version 2. Callers must send size bytes, not the size of the struct.
epoc::fs::drive_info_v1 epoc::fs::get_drive_info_struct(epoc::version ver, u32 &size) {
    size = client_is_v2(ver) ? 20 : 16;
    return drive_info_v1{};
}

// Expects the zeroed record from get_drive_info_struct, as it leaves fields without an answer
// untouched. A null drive and a drive with no media both report media_unknown and no attributes.
void epoc::fs::fill_drive_info(drive_info_v1 *info, const drive *drv, epoc::version) {
    if (!drv) {
        info->media_type = media_unknown;
        return;
    }
    const media_answer media = media_of(drv->media_type);
    info->media_type = media.media_type;
    if (drv->media_type == drive_media::none) {
        return;
    }
    info->drive_attributes = media.base_attributes;
    const u32 record = drv->flags;
    // The internal and removable bits go to the client with the values they have in the drive's
    // flags; the hidden bit is translated. A hidden ROM drive therefore reports 0x02 | 0x400 =
    // 0x402.
    if (record & (drive_attr_hidden | drive_attr_internal | drive_attr_removable)) {
        info->drive_attributes |= record & (drive_attr_internal | drive_attr_removable);
        if (record & drive_attr_hidden) {
            info->drive_attributes |= drive_att_hidden;
        }
    }
    // Write protection is reported in the media attributes, not among the drive attributes.
    if (record & drive_attr_write_protected) {
        info->media_attributes = media_att_write_protected;
    }
}

// Gives the drive's byte in the list, where 0 stands for no media. It leaves out the hidden bit,
// so drive_list has to filter hidden drives from the flags themselves.
u8 epoc::fs::drive_list_byte(const drive &drv) {
    if (drv.media_type == drive_media::none) {
        return 0;
    }
    const u32 bits = media_of(drv.media_type).base_attributes | (drv.flags & (drive_attr_internal | drive_attr_removable));
    return static_cast<u8>(bits);
}

void fs_server_client::drive_list(service::ipc_context *ctx) {
    u32 flags = 0;
    // From epoc93fp1 the flags argument is required. For earlier clients argument 1 is not read
    // and flags stays 0, which lists hidden and visible drives alike.
    if (static_cast<s32>(ver()) >= static_cast<s32>(epocver::epoc93fp1)) {
        const auto given = ctx->get_argument_value<u32>(1);
        if (!given) {
            ctx->complete(epoc::error::argument);
            return;
        }
        flags = *given;
    }
    std::array<u8, drive_count> list{};
    io_system *io = fs()->get_io();
    for (int number = drive_a; number <= drive_z; ++number) {
        const auto drv = io->get_drive_entry(static_cast<drive_number>(number));
        if (!drv) {
            continue;
        }
        if (flags & list_flag_hidden) {
            const bool hidden = (drv->flags & drive_attr_hidden) != 0;
            // Skips the drive when both sides agree. With 0x400 the right side is false, so
            // visible drives are skipped; with 0x40400 it is true, so hidden ones are.
            if (hidden == ((flags & list_flag_exclude) != 0)) {
                continue;
            }
        }
        list[static_cast<std::size_t>(number)] = epoc::fs::drive_list_byte(*drv);
    }
    const bool written = ctx->write_data_to_descriptor_argument(0, list.data(), static_cast<u32>(list.size()));
    ctx->complete(written ? epoc::error::none : epoc::error::argument);
}

void fs_server_client::drive(service::ipc_context *ctx) {
    const auto number = ctx->get_argument_value<s32>(1);
    if (!number) {
        ctx->complete(epoc::error::argument);
        return;
    }
    const auto drv = drive_entry(fs()->get_io(), *number);
    u32 size = 0;
    auto info = epoc::fs::get_drive_info_struct(client_version, size);
    // A number with no mounted drive is not an error here: the request completes with none and the
    // record says media_unknown.
    epoc::fs::fill_drive_info(&info, drv ? &*drv : nullptr, client_version);
    ctx->write_data_to_descriptor_argument(0, reinterpret_cast<const u8 *>(&info), size, nullptr, true);
    ctx->complete(epoc::error::none);
}

void fs_server_client::volume(service::ipc_context *ctx) {
    const auto given = ctx->get_argument_value<u32>(1);
    if (!given) {
        ctx->complete(epoc::error::argument);
        return;
    }
    // Other values are read as signed, so 0xFFFFFFFF becomes -1 and finds no drive.
    const s64 number = *given == system_drive_request ? static_cast<s64>(fs()->system_drive())
                                                      : static_cast<s64>(static_cast<s32>(*given));
    const auto drv = drive_entry(fs()->get_io(), number);
    LOG_WARN(service_efsrv, "Volume size stubbed with 1GB");

    u32 info_size = 0;
    auto info = epoc::fs::get_drive_info_struct(client_version, info_size);
    epoc::fs::fill_drive_info(&info, drv ? &*drv : nullptr, client_version);

    // 552 bytes for 1.x clients, 572 with the longer drive record and a
    // reserved tail for later ones.
    std::array<u8, 572> record{};
    const u32 record_size = client_is_v2(client_version) ? 572 : 552;
    std::size_t at = 0;
    // Appends at a running offset with no alignment padding, so the order of the calls below is
    // the record's layout. For a 1.x client the name starts at 16 + 4 + 8 + 8 + 4 = 40, for later
    // ones at 44.
    const auto put = [&](const void *data, std::size_t size) {
        std::memcpy(record.data() + at, data, size);
        at += size;
    };
    put(&info, info_size);
    const u32 unique_id = static_cast<u32>(number);
    put(&unique_id, 4);
    put(&volume_bytes, 8);
    put(&volume_bytes, 8);
    std::u16string name = u"TAVRIN_";
    // Drive number 2 gives the letter C. The length stored next counts characters, while the copy
    // after it counts bytes: 8 characters, 16 bytes.
    name += static_cast<char16_t>(u'A' + number);
    const u32 name_length = static_cast<u32>(name.size());
    put(&name_length, 4);
    // The offset is not moved on, as nothing follows the name; the rest of the record stays zero.
    std::memcpy(record.data() + at, name.data(), name.size() * sizeof(char16_t));
    ctx->write_data_to_descriptor_argument(0, record.data(), record_size, nullptr, true);
    ctx->complete(epoc::error::none);
}

void fs_server_client::file_drive(service::ipc_context *ctx) {
    const auto handle = ctx->get_argument_value<u32>(3);
    if (!handle) {
        ctx->complete(epoc::error::argument);
        return;
    }
    fs_node *node = obj_table.get<fs_node>(*handle);
    if (!node || !node->host_object || node->host_object->type != io_component_type::file) {
        ctx->complete(epoc::error::bad_handle);
        return;
    }
    const std::u16string name = static_cast<file *>(node->host_object.get())->file_name().text();
    // The drive is taken from the first character of the file's guest path. An empty name yields a
    // null character, and drive_entry range-checks whatever number comes of it.
    const char16_t letter = name.empty() ? u'\0' : name[0];
    const s32 number = static_cast<s32>(char16_to_drive(letter));
    const auto drv = drive_entry(fs()->get_io(), number);
    u32 size = 0;
    auto info = epoc::fs::get_drive_info_struct(client_version, size);
    epoc::fs::fill_drive_info(&info, drv ? &*drv : nullptr, client_version);
    ctx->write_data_to_descriptor_argument(0, static_cast<u32>(number));
    ctx->write_data_to_descriptor_argument(1, reinterpret_cast<const u8 *>(&info), size, nullptr, true);
    ctx->complete(epoc::error::none);
}

void fs_server_client::query_drive_info_ext(service::ipc_context *ctx) {
    const auto number = ctx->get_argument_value<s32>(0);
    // A number with no mounted drive ends in not_found here, unlike drive, which answers it with a
    // record.
    if (!number || !drive_entry(fs()->get_io(), *number)) {
        ctx->complete(epoc::error::not_found);
        return;
    }
    const u32 query = ctx->get_argument_value<u32>(1).value_or(0);
    switch (query) {
    case 0:
        ctx->write_arg(2, std::u16string(u"FAT32"));
        break;
    case 1:
        LOG_INFO(service_efsrv, "IOParamInfo stubbed");
        // Sends the defaults of io_param_answer, the same for each mounted drive.
        ctx->write_data_to_descriptor_argument(2, io_param_answer{});
        break;
    case 2:
        ctx->write_data_to_descriptor_argument(2, u8{1});
        break;
    case 3:
        LOG_WARN(service_efsrv, "Checking if drive is finalised, stubbed");
        ctx->write_data_to_descriptor_argument(2, u8{1});
        break;
    default:
        LOG_ERROR(service_efsrv, "Unimplemented extended query drive opcode: 0x{:x}", query);
        break;
    }
    ctx->complete(epoc::error::none);
}

} // namespace tavrin
