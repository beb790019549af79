#pragma once

// The SIS v9 builder (tests/fixtures/builders/sis_v9.py) run from C++ tests,
// and a parsed package written in the builder's output model, so that the
// two can be compared by the builder's own `compare`.

#include <loader/sis_fields.h>
#include <loader/sis_old.h>

#include <common/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::loader::test {

// Empty when python3 is missing (a test then skips with that message).
std::optional<std::string> sis_builder_missing();

// Builds the JSON model into `out`, with the built model beside it in
// `model_out` when given; false when the builder failed.
bool build_sis(const std::string &model_json, const std::filesystem::path &out,
               const std::filesystem::path &model_out = {});

// The builder's `compare`: empty when equal, else the first difference.
std::string compare_sis_models(const std::filesystem::path &built, const std::filesystem::path &parsed);

std::string sis_model_json(const sis_contents &contents, bool controller_only);

// The same for the old-format builder (tests/fixtures/builders/sis_old.py).
bool build_sis_old(const std::string &model_json, const std::filesystem::path &out,
                   const std::filesystem::path &model_out = {});
std::string sis_old_model_json(const sis_old &pkg);

std::string quote_for_shell(const std::string &text);

// A fresh folder per test, named after the test and the process, removed
// with everything in it at destruction.
class temp_dir {
    std::filesystem::path path_;

public:
    explicit temp_dir(const std::string &prefix);
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    std::filesystem::path operator/(const std::string &name) const { return path_ / name; }
};

std::vector<u8> read_all(const std::filesystem::path &p);

} // namespace tavrin::loader::test
