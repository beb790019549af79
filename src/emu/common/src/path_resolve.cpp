#include <common/case_insensitive.h>
#include <common/path.h>

// Kept apart from path.cpp so that programs which never resolve guest paths
// do not pull in the host lookup code.
namespace tavrin {

host_path host_path::resolve_guest(const guest_path &guest) const {
    return common::resolve_case_insensitive_path(*this, guest);
}

host_path host_path::resolve_guest(std::u16string_view guest) const {
    return resolve_guest(guest_path::from_utf16(guest));
}

} // namespace tavrin
