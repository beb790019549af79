#pragma once

#include "harness/flat_memory.h"

#include <memory>
#include <string>

struct uc_struct;

namespace tavrin::arm::test {

// Unicorn as an ARM1176 with VFP on, over its own copy of a fixture's memory.
class unicorn_runner {
public:
    // Maps [base, base + size) with the fixture's page protections.
    explicit unicorn_runner(const flat_memory &layout);
    ~unicorn_runner();

    unicorn_runner(const unicorn_runner &) = delete;
    unicorn_runner &operator=(const unicorn_runner &) = delete;

    flat_memory &memory() { return memory_; }

    // Copies bytes from the fixture and drops translated code over them.
    void copy_from(const flat_memory &source, u32 address, u32 size);

    void load_context(const core::thread_context &ctx);
    core::thread_context save_context();

    // Executes `count` instructions from the loaded context; empty on
    // success, else Unicorn's error text.
    std::string step(u32 count = 1);

private:
    uc_struct *uc_ = nullptr;
    bool thumb_ = false;
    flat_memory memory_;
};

} // namespace tavrin::arm::test
