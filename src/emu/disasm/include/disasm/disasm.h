#pragma once

#include <common/types.h>

#include <capstone/capstone.h>

#include <memory>
#include <string>

namespace tavrin {

void shutdown_insn(cs_insn *insn);

// Turns one guest instruction into text for logs; one thread at a time.
class disasm {
public:
    disasm();
    ~disasm();

    disasm(const disasm &) = delete;
    disasm &operator=(const disasm &) = delete;

    std::string disassemble(const u8 *code, std::size_t size, u64 address, bool thumb);

private:
    struct insn_deleter {
        void operator()(cs_insn *insn) const { shutdown_insn(insn); }
    };

    csh handle_ = 0;
    bool opened_ = false;
    std::unique_ptr<cs_insn, insn_deleter> insn_;
    bool decoded_once_ = false;
};

} // namespace tavrin
