/*
 * Turns one instruction into text with a single Capstone handle and a single record, both kept for
 * the object's lifetime. Each call sets the ARM or Thumb mode, decodes into the record and builds
 * the text from it. After a failed decode the record still holds the previous instruction, so the
 * result is that old text followed by the error in brackets.
 */
#include <disasm/disasm.h>

#include <common/log.h>

namespace tavrin {

void shutdown_insn(cs_insn *insn) {
    if (insn) {
        cs_free(insn, 1);
    }
}

disasm::disasm() {
    const cs_err err = cs_open(CS_ARCH_ARM, CS_MODE_THUMB, &handle_);
    if (err != CS_ERR_OK) {
        LOG_ERROR(disasm, "Capstone open errored! Error code: {}", static_cast<int>(err));
        return;
    }
    opened_ = true;
    insn_.reset(cs_malloc(handle_));
    // Makes Capstone return bytes it can't decode as a .byte line and not as a failure.
    cs_option(handle_, CS_OPT_SKIPDATA, CS_OPT_ON);
    if (!insn_) {
        LOG_ERROR(disasm, "Capstone INSN allocation failed!");
    }
}

disasm::~disasm() {
    // Released by hand because members are destroyed only after this body, when the handle is
    // already closed.
    insn_.reset();
    if (opened_) {
        cs_close(&handle_);
    }
}

std::string disasm::disassemble(const u8 *code, std::size_t size, u64 address, bool thumb) {
    // The handle keeps its mode between calls, so it is set each time.
    const cs_err err = opened_ ? cs_option(handle_, CS_OPT_MODE, thumb ? CS_MODE_THUMB : CS_MODE_ARM) : CS_ERR_HANDLE;
    if (err != CS_ERR_OK) {
        LOG_ERROR(disasm, "Unable to set disassemble option! Error: {}", cs_strerror(err));
        return "";
    }
    if (!insn_) {
        // No record to decode into: nothing can be said about the bytes.
        return "";
    }
    const u8 *ptr = code;
    std::size_t left = size;
    u64 at = address;
    // A null code pointer counts as a failed decode and never reaches Capstone.
    const bool ok = code && cs_disasm_iter(handle_, &ptr, &left, &at, insn_.get());
    if (ok) {
        decoded_once_ = true;
    }
    std::string text;
    // Before the first success the record's text has not been filled in and must not be read.
    if (decoded_once_) {
        text = std::string(insn_->mnemonic) + " " + insn_->op_str;
    } else {
        // The same shape as an empty mnemonic, the separating space and empty operands.
        text = " ";
    }
    if (!ok) {
        text += std::string(" (") + cs_strerror(cs_errno(handle_)) + ")";
    }
    return text;
}

} // namespace tavrin
