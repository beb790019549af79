// `tavrin_guestkit inspect` over FAT images, ROFS partitions, FPSX files and
// VPL variant lists from the firmware generator, against a decoder of this test's own
// (inspect_firmware_decode.py), field by field; hostile files are refused
// with the reader's message and nothing is written outside the scratch
// folders the inspector removes.
#include "inspect_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using namespace tavrin::guestkit::decoder_check;

// Reads the same files as the inspector and supplies the values it is compared with.
const std::string decoder = source_file("tools/guestkit/tests/inspect_firmware_decode.py");
// Writes the input files, both well-formed and hostile ones. It is separate from the decoder, so
// neither relies on the other's code.
const std::string generator = source_file("tests/firmware/firmware_gen.py");

// Names the programs these tests need beyond the inspector, and adds short helpers for making
// files in the scratch folder.
class inspect_firmware : public scratch_test {
protected:
    inspect_firmware()
        : scratch_test({"python3", "mkfs.fat", "mcopy"}, "bash scripts/install-deps.sh installs it") {}

    // By convention the second argument is the output path, and it is returned so that a call can
    // stand directly in a list of files. With only one argument the result is empty.
    std::string gen(const std::vector<std::string> &args) {
        expect_generated(generator, args);
        return args.size() > 1 ? args[1] : std::string();
    }
    std::string at(const std::string &name) const { return (tmp / name).string(); }
};

TEST_F(inspect_firmware, generated_files_match_the_decoder) {
    // The trees come first because the FAT images below are filled from them.
    gen({"tree", at("tree")});
    gen({"wide-tree", at("wide")});
    // Elements of a braced list are evaluated from left to right, and this list depends on it:
    // long.rofs, short.rofs and f12.img must exist before the FPSX files that wrap them.
    std::vector<std::string> files = {
        gen({"rofs", at("short.rofs"), "--format", "0x1ff"}),
        gen({"rofs", at("long.rofs"), "--format", "0x200"}),
        gen({"rofs", at("x.rofs"), "--identifier", "ROFx"}),
        gen({"fat", at("f12.img"), "--bits", "12", "--tree", at("tree")}),
        gen({"fat", at("f16.img"), "--bits", "16", "--tree", at("wide"), "--root-entries", "16"}),
        gen({"fat", at("f32.img"), "--bits", "32", "--tree", at("wide")}),
        gen({"fpsx-partition", at("rofs.fpsx"), "--image", at("long.rofs")}),
        gen({"fpsx-partition", at("rofx.fpsx"), "--image", at("short.rofs"), "--description", "ROFX"}),
        gen({"fpsx-partition", at("fat.fpsx"), "--image", at("f12.img"), "--description", "plain"}),
    };
    {
        // The inner block closes the stream, so all 5120 bytes are on disk before the generator
        // reads the file in the next step.
        std::ofstream rom(at("rom.bin"), std::ios::binary);
        rom << std::string(5120, 'r');
    }
    files.push_back(gen({"fpsx-core", at("core.fpsx"), "--rom", at("rom.bin")}));
    expect_decoder_agrees(decoder, files);

    // The kinds come from the bytes, whatever the names.
    const std::string vpl = gen({"vpl", at("fw.vpl"), "--file", "core.fpsx=Mcu"});
    for (const auto &[file, kind] : std::vector<std::pair<std::string, std::string>>{
             {at("long.rofs"), "rofs"}, {at("f16.img"), "fat"}, {at("core.fpsx"), "fpsx"}, {vpl, "vpl"}}) {
        // Each file in turn is copied to the same neutral name, so neither the extension nor the
        // earlier name can give the kind away.
        fs::copy_file(file, at("renamed.bin"), fs::copy_options::overwrite_existing);
        const run_result k = inspect({at("renamed.bin")}, true);
        EXPECT_EQ(k.code, 0) << k.out;
        EXPECT_NE(k.out.find("\"kind\": \"" + kind + "\""), std::string::npos) << k.out;
    }
}

// The named files are looked up beside the VPL: present ones with their
// size, missing ones, folders and names that would leave the folder
// without; rows the reader skips are not listed.
TEST_F(inspect_firmware, vpl_files_beside_it_match_the_decoder) {
    const std::string fw = at("fw");
    fs::create_directories(fw + "/sub");
    // A folder that bears the name of a listed file: it exists, but must not be reported with a
    // size.
    fs::create_directories(fw + "/folder.fpsx");
    // outside.fpsx really exists next to the VPL's folder. Its missing size in the output
    // therefore shows that the path was rejected, not that the file was absent.
    for (const auto &[name, size] : std::vector<std::pair<std::string, std::size_t>>{
             {"fw/core.fpsx", 5000}, {"fw/sub/part.fpsx", 123}, {"fw/Data&More.fpsx", 0}, {"outside.fpsx", 77}}) {
        std::ofstream(at(name), std::ios::binary) << std::string(size, 'f');
    }
    // The names cover a subfolder with either slash, characters XML must escape, a parent path, an
    // absolute path, an empty name and a type the reader skips.
    const std::string vpl = gen({"vpl", fw + "/fw.vpl", "--product-code", "0599999", "--description", "Phone <A>",
        "--file", "core.fpsx=Mcu", "--file", "sub\\part.fpsx=ppm", "--file", "Data&More.fpsx=CONTENT=binary",
        "--file", "missing.fpsx=MemoryCardContent", "--file", "../outside.fpsx=Content", "--file", "/abs.fpsx=Ppm",
        "--file", "folder.fpsx=Ppm", "--file", "=Mcu", "--file", "skipped.fpsx=Other", "--file", "doc.txt=Mcu=Text",
        "--variants", "3", "--other-file", "core.fpsx=mcu", "--other-file", "sub/part.fpsx=Content"});
    // A list without variants is compared too, so the empty case is covered.
    const std::string empty = gen({"vpl", fw + "/empty.vpl", "--variants", "0"});
    expect_decoder_agrees(decoder, {vpl, empty});

    // The decoder could share a fault with the inspector; these rows are the ones that matter.
    const run_result j = inspect({vpl}, true);
    EXPECT_EQ(j.code, 0) << j.out;
    EXPECT_NE(j.out.find("{\"path\": \"core.fpsx\", \"type\": 2, \"size\": 5000, \"kept\": true}"),
        std::string::npos) << j.out;
    EXPECT_NE(j.out.find("{\"path\": \"../outside.fpsx\", \"type\": 1, \"size\": null, \"kept\": false}"),
        std::string::npos) << j.out;
    // The displayed name joins the description and the product code in brackets, with the angle
    // brackets turned back from their XML form.
    EXPECT_NE(j.out.find("\"name\": \"Phone <A> (0599999)\""), std::string::npos) << j.out;
}

TEST_F(inspect_firmware, malformed_vpls_refused_with_the_readers_message) {
    const std::string head = "<?xml version=\"1.0\"?>\n";
    const std::string variant_open = "<VariantPackingList><Variant>";
    const std::string ident = "<VariantIdentification><Description>P</Description></VariantIdentification>";
    // Each text breaks at a later point than the one before: unclosed XML, wrong root, no
    // identification, no description, no file list. The parts before that point are intact, so the
    // message belongs to that one defect.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {head + variant_open + ident + "<FileList><File>", "VPL file parse failed"},
        {head + "<VariantList/>", "does not have variant tracking list"},
        {head + variant_open + "<FileList/></Variant></VariantPackingList>", "does not contain identification"},
        {head + variant_open + "<VariantIdentification/><FileList/></Variant></VariantPackingList>",
            "does not contain product description"},
        {head + variant_open + ident + "</Variant></VariantPackingList>", "unable to load FileList"},
    };
    for (const auto &[text, message] : cases) {
        SCOPED_TRACE(text);
        // The stream is a temporary and closes at the end of the statement, so the inspector sees
        // the whole text. Truncating removes the previous case from the reused file.
        std::ofstream(at("bad.vpl"), std::ios::binary | std::ios::trunc) << text;
        // The kind is forced so that the reader's own checks answer, even for a text whose root
        // element is not that of a VPL.
        const run_result r = inspect({"--kind", "vpl", at("bad.vpl")}, true);
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_NE(r.out.find("{\"kind\": \"vpl\", \"error\": \""), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(message), std::string::npos) << r.out;
    }
    // A cut list is still a VPL by its bytes, and refused.
    std::ofstream(at("bad.vpl"), std::ios::binary | std::ios::trunc) << cases.front().first;
    // No kind is given this time, so the inspector has to recognise the file before it can refuse
    // it.
    const run_result cut = inspect({at("bad.vpl")}, true);
    EXPECT_EQ(cut.code, 1) << cut.out;
}

TEST_F(inspect_firmware, hostile_files_refused_without_writes) {
    gen({"wide-tree", at("wide")});
    // All files are generated before the folder is listed below. Otherwise the generator's own
    // output would count as something the inspector wrote.
    const std::vector<std::pair<std::string, std::string>> files = {
        {gen({"rofs", at("dotdot.rofs"), "--hostile", "dotdot-name"}), "rofs"},
        {gen({"rofs", at("loop.rofs"), "--hostile", "parent-loop"}), "rofs"},
        {gen({"fat", at("dotdot.img"), "--bits", "16", "--tree", at("wide"), "--root-entries", "16", "--hostile",
             "long-name-dotdot"}),
            "fat"},
        {gen({"fat", at("loop.img"), "--bits", "16", "--tree", at("wide"), "--root-entries", "16", "--hostile", "loop"}),
            "fat"},
        {gen({"fpsx-head", at("deep.fpsx"), "--hostile", "deep-array"}), "fpsx"},
    };
    const auto before = std::vector<fs::path>(fs::directory_iterator(tmp), fs::directory_iterator());
    for (const auto &[file, kind] : files) {
        SCOPED_TRACE(file);
        const run_result r = inspect({"--kind", kind, file}, true);
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_NE(r.out.find("\"kind\": \"" + kind + "\", \"error\": "), std::string::npos) << r.out;
    }
    const auto after = std::vector<fs::path>(fs::directory_iterator(tmp), fs::directory_iterator());
    // The number of entries directly in the scratch folder must not change while the hostile files
    // are inspected.
    EXPECT_EQ(before.size(), after.size());
    EXPECT_FALSE(fs::exists(tmp / "x"));
}

} // namespace
