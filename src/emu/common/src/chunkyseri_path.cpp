#include <common/chunkyseri.h>
#include <common/path.h>

namespace tavrin::common {

void chunkyseri::absorb(guest_path &path) {
    if (mode_ != seri_mode::read) {
        std::u16string text = path.text();
        absorb(text);
        return;
    }
    const u64 before = size();
    std::u16string text;
    absorb(text);
    if (size() == before) {
        return;
    }
    if (auto rebuilt = guest_path::try_from_utf16(text)) {
        path = std::move(*rebuilt);
    }
}

} // namespace tavrin::common
