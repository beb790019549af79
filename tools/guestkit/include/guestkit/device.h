#pragma once

#include <common/types.h>

#include <string>
#include <utility>
#include <utility>
#include <vector>

namespace tavrin::guestkit {

struct device_program {
    std::string e32_file;  // name in the guest folder (E32 image to install on C:)
    std::string elf_file;  // name in the guest folder (placed in the ROM, execute in place)
    std::string name;      // file name on the phone, e.g. "hello.exe"
    u32 uid3 = 0;
};

// A library placed in the ROM to execute in place, from a kit program: its
// ELF and the symbols of its exports, or, with `e32_file`, its E32 image,
// whose entry point and exports are the image's own.
struct device_library {
    std::string guest_path; // on Z:, e.g. "\\system\\libs\\euser.dll"
    std::string elf_file;   // name in the guest folder
    std::string entry;      // symbol the loader calls as the entry point
    std::vector<std::string> exports; // symbol of each ordinal from 1
    u32 uid3 = 0;
    std::string e32_file;   // name in the guest folder; then the fields above are not used
};

struct device_spec {
    std::string platver;      // epoc94, epoc80, ...
    bool first_generation = false;
    std::string firmware_code;
    std::string manufacturer;
    std::string model;
    u32 machine_uid = 0;
    std::vector<std::string> languages; // lines of the languages file
    std::vector<device_program> programs;
    // Phone file name of the program the shortcut file names; empty: the
    // first. The presets name one that imports nothing the device lacks.
    std::string shortcut_program;
    // Further shortcuts as (name suffix, program): content/<code>-<suffix>.tavrin.
    std::vector<std::pair<std::string, std::string>> more_shortcuts;
    // Plain files put in the ROM as (path on Z:, content), e.g. the library
    // whose presence makes a UIQ 3 phone.
    std::vector<std::pair<std::string, std::vector<u8>>> rom_files;
    std::vector<device_library> rom_libraries;
};

// "epoc94", "epoc80" or "epoc91" (the epoc94 programs on a UIQ 3 phone: its
// ROM holds \sys\bin\qikctl.dll); throws `refusal` for anything else.
device_spec device_preset(const std::string &name);

// A preset without anything built from the kit's guest programs (programs,
// shortcuts, ROM libraries): a device that write_device writes with no guest
// folder, for worlds that run nothing of their own.
device_spec bare_device_preset(const std::string &name);

// A preset under another OS version, firmware code and model, for worlds of
// several devices.
device_spec device_variant(const std::string &preset, const std::string &platver, const std::string &code,
    const std::string &model);

// The firmware code as one safe path component: not empty, not "." or "..",
// letters, digits, '.', '_', '-' and blank only, at most 64 characters.
bool is_safe_firmware_code(const std::string &code);

// Writes the device below `out` (created when missing): devices.yml (text
// values quoted), roms/<code>/SYM.ROM, drives/z/<code>/..., drives/c/...,
// content/<code>.tavrin, the shortcut, and content/<code>-<suffix>.tavrin, the
// further ones.
// Guest programs are read from `guest_dir`. Checks the firmware code and the
// shortcut's program before it makes any folder.
void write_device(const device_spec &plan, const std::string &out, const std::string &guest_dir);

} // namespace tavrin::guestkit
