// Parses arbitrary bytes as a repository text: the first byte chooses 8-bit
// characters or UTF-16 code units for the rest.
#include <services/centralrepo/ini.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    std::u16string text;
    if (data[0] & 1) {
        for (std::size_t i = 1; i + 1 < size; i += 2) {
            text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
        }
    } else {
        text.assign(data + 1, data + size);
    }
    central_repo repo;
    repo.uid = 0x10202BE9;
    parse_centrep_ini_text(std::move(text), "fuzz.txt", repo);
    // What was read must have a file form.
    if (!repo.entries.empty() && cre_bytes(repo).empty()) {
        std::abort();
    }
    return 0;
}
