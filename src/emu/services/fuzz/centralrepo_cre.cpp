// Reads arbitrary bytes as a .cre repository; one that is accepted must
// write and read back to the same bytes.
#include <services/centralrepo/repo.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::vector<u8> bytes(data, data + size);
    central_repo repo;
    if (read_cre(bytes, repo) != 0) {
        return 0;
    }
    const std::vector<u8> written = cre_bytes(repo);
    central_repo back;
    if (written.empty() || read_cre(written, back) != 0 || cre_bytes(back) != written) {
        std::abort();
    }
    std::vector<central_repo_entry *> found;
    repo.query_entries(0, 0, found, central_repo_entry_type::string);
    return 0;
}
