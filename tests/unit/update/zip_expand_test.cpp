// ZIP packages: unpacked below their folder only, whatever the entries say.
#include <gtest/gtest.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "update/update_internal.h"

namespace fs = std::filesystem;

namespace {

struct Entry {
    std::string name;
    std::string data;
    unsigned long mode = 0100644; // unix mode of the entry
};

// Writes each entry as a deflated member of a new archive; a failing open or header makes the
// calling test fail through ASSERT.
void make_zip(const std::string &path, const std::vector<Entry> &entries)
{
    zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(zf, nullptr);
    for (const auto &e : entries) {
        zip_fileinfo zi{};
        // A fixed timestamp means each run writes the same header bytes.
        zi.tmz_date = {0, 0, 12, 1, 7, 2020};
        // The unix mode sits in the high 16 bits of the external attributes, so 0100755 keeps its
        // exec bits and 0120777 marks a symlink.
        zi.external_fa = e.mode << 16;
        // Version-made-by (3 << 8) | 20 declares a Unix host, so the unpacker reads the mode from
        // external_fa; -MAX_WBITS writes raw deflate, as ZIP members require.
        ASSERT_EQ(zipOpenNewFileInZip4_64(zf, e.name.c_str(), &zi, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                          Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
                                          nullptr, 0, (3 << 8) | 20, 0, 0),
                  ZIP_OK);
        zipWriteInFileInZip(zf, e.data.data(), static_cast<unsigned>(e.data.size()));
        zipCloseFileInZip(zf);
    }
    zipClose(zf, nullptr);
}

// Each test gets a fresh temporary folder with an empty "out" target, and TearDown removes the
// whole folder.
class ZipExpand : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the XXXXXX in place, so tmpl then holds the created path.
        char tmpl[] = "/tmp/zip_expand_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        fs::create_directory(dir / "out");
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string p(const std::string &name) const { return (dir / name).string(); }
    static std::string read(const fs::path &f)
    {
        std::ifstream in(f, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    fs::path dir;
};

TEST_F(ZipExpand, PackageUnpacksBelowItsFolderWithoutChangingDirectory)
{
    // The package holds a folder entry, an executable script and a 100000-byte file, so sizes and
    // modes can be checked after unpacking.
    make_zip(p("pkg.zip"), {{"auto_update/", "", 040755},
                            {"auto_update/200801/auto_update.sh", "#!/bin/sh\necho installed\n", 0100755},
                            {"auto_update/200801/lib/data.bin", std::string(100000, 'd')}});
    // The working directory is captured to prove that unpacking does not change it.
    const fs::path cwd = fs::current_path();
    // Opened under its name + ".zip" as well.
    ASSERT_EQ(uncompress_zip_to_file(nullptr, p("pkg").c_str(), p("out").c_str()), 0);
    EXPECT_EQ(fs::current_path(), cwd);
    const fs::path script = dir / "out/auto_update/200801/auto_update.sh";
    EXPECT_EQ(read(script), "#!/bin/sh\necho installed\n");
    EXPECT_EQ(fs::file_size(dir / "out/auto_update/200801/lib/data.bin"), 100000u);
    // The exec bit comes from the entry mode 0100755.
    EXPECT_NE(fs::status(script).permissions() & fs::perms::owner_exec, fs::perms::none);
    // Unpacking again replaces the files.
    ASSERT_EQ(uncompress_zip_to_file(nullptr, p("pkg.zip").c_str(), p("out").c_str()), 0);
}

TEST_F(ZipExpand, EntriesLeavingTheFolderAreRefused)
{
    // The archives try, in order, a parent step, a parent step after a subfolder, an absolute
    // path, and a symlink entry pointing at /etc followed by a file written through it.
    const std::vector<std::vector<Entry>> archives = {
        {{"../escaped.sh", "x"}},
        {{"a/../../escaped.sh", "x"}},
        {{"/tmp/escaped_abs.sh", "x"}},
        {{"link", "/etc", 0120777}, {"link/escaped.sh", "x"}},
    };
    for (std::size_t i = 0; i < archives.size(); ++i) {
        const std::string zip = p("bad" + std::to_string(i) + ".zip");
        make_zip(zip, archives[i]);
        EXPECT_NE(uncompress_zip_to_file(nullptr, zip.c_str(), p("out").c_str()), 0) << i;
    }
    EXPECT_FALSE(fs::exists(dir / "escaped.sh"));
    EXPECT_FALSE(fs::exists("/tmp/escaped_abs.sh"));
    // The symlink entry itself must not be created either.
    EXPECT_FALSE(fs::is_symlink(dir / "out/link"));
    // A link already in the folder is not followed either.
    fs::create_directory(dir / "elsewhere");
    // "out/sub" points to a sibling folder, so writing "sub/planted.sh" would land outside "out".
    fs::create_directory_symlink(dir / "elsewhere", dir / "out/sub");
    make_zip(p("via_link.zip"), {{"sub/planted.sh", "x"}});
    EXPECT_NE(uncompress_zip_to_file(nullptr, p("via_link.zip").c_str(), p("out").c_str()), 0);
    EXPECT_FALSE(fs::exists(dir / "elsewhere/planted.sh"));
}

TEST_F(ZipExpand, CorruptArchivesFail)
{
    // The noise comes from a linear congruential sequence using bits 16 and up, so deflate barely
    // shrinks it and damage falls inside compressed data.
    std::string noise(50000, '\0');
    unsigned x = 1;
    for (auto &c : noise) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    make_zip(p("good.zip"), {{"a.txt", noise}});
    std::string bytes = read(dir / "good.zip");
    const struct {
        const char *what;
        std::string data;
    } cases[] = {
        {"html page", "<html><body>404</body></html>"},
        {"cut in half", bytes.substr(0, bytes.size() / 2)},
        {"compressed data damaged", [&] {
             std::string b = bytes;
             for (std::size_t i = 100; i < 1000 && i < b.size(); ++i)
                 b[i] = static_cast<char>(b[i] ^ 0x5a);
             return b;
         }()},
        {"empty", ""},
    };
    for (const auto &c : cases) {
        // Each case overwrites c.zip before the call.
        std::ofstream(p("c.zip"), std::ios::binary) << c.data;
        EXPECT_NE(uncompress_zip_to_file(nullptr, p("c.zip").c_str(), p("out").c_str()), 0) << c.what;
    }
    // Neither "missing" nor "missing.zip" exists, so the open fails.
    EXPECT_NE(uncompress_zip_to_file(nullptr, p("missing").c_str(), p("out").c_str()), 0);
}

} // namespace
