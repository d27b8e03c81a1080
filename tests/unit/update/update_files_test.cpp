// Update files: the trailer check, the trailer cut and installs that never
// leave a piece of a file at the install path.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/config.h"
#include "core/update_trailer.h"
#include "update/update_internal.h"

namespace fs = std::filesystem;

namespace {

class UpdateFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/update_files_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string path(const char *name) const { return (dir / name).string(); }
    static void write(const std::string &p, const std::string &data)
    {
        // The temporary stream is flushed and closed at the end of the statement, so the file is
        // complete before it is read.
        std::ofstream(p, std::ios::binary) << data;
    }
    static std::string read(const std::string &p)
    {
        std::ifstream f(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(f), {}};
    }
    // payload, CRC-32 (little- or big-endian), signature, 13 bytes the check ignores.
    static std::string update_file(const std::string &payload, const char *signature, bool big_endian = false)
    {
        // zlib's crc32 seeded with 0 gives the standard CRC-32 of the payload.
        const uint32_t crc = static_cast<uint32_t>(
            crc32(0, reinterpret_cast<const Bytef *>(payload.data()), static_cast<uInt>(payload.size())));
        std::string f = payload;
        for (int i = 0; i < 4; ++i)
            f += static_cast<char>(big_endian ? crc >> (24 - 8 * i) : crc >> (8 * i));
        // Exactly 15 signature characters are copied, making the trailer 4 + 15 + 13 = 32 bytes.
        f += std::string(signature, 15);
        f += std::string(13, 'z');
        return f;
    }
    static std::string payload(std::size_t n)
    {
        std::string p(n, '\0');
        // The bytes vary with i, so flipping one of them changes the CRC.
        for (std::size_t i = 0; i < n; ++i)
            p[i] = static_cast<char>((i * 7919) >> 3);
        return p;
    }

    fs::path dir;
};

TEST_F(UpdateFiles, TrailerCheck)
{
    // A file passes only when its last 32 bytes hold the payload's little-endian CRC-32 and the
    // given signature; a 32-byte file is an empty payload and passes, while 31 bytes fail.
    const struct {
        const char *what;
        std::string data;
        int result;
    } cases[] = {
        {"good, little-endian CRC", update_file(payload(600000), "VELTRONA_KRV330"), 0},
        {"same CRC big-endian", update_file(payload(600000), "VELTRONA_KRV330", true), -1},
        {"last signature character wrong", update_file(payload(600000), "VELTRONA_KRV331"), -1},
        {"payload changed", [] {
             std::string f = update_file(payload(500000), "VELTRONA_KRV330");
             // Flips the lowest bit of one payload byte while the trailer keeps the old CRC.
             f[1000] ^= 1;
             return f;
         }(),
         -1},
        {"trailer only", update_file("", "VELTRONA_KRV330"), 0},
        {"shorter than a trailer", std::string(31, 'x'), -1},
        {"empty", "", -1},
    };
    for (const auto &c : cases) {
        write(path("f.bin"), c.data);
        EXPECT_EQ(check_crc32(path("f.bin").c_str(), "VELTRONA_KRV330"), c.result) << c.what;
    }
    EXPECT_EQ(check_crc32(path("missing").c_str(), "VELTRONA_KRV330"), -1);
}

TEST_F(UpdateFiles, CutCopyDropsTheTrailer)
{
    const std::string p = payload(70000);
    write(path("in.bin"), update_file(p, "VELTRONA_KRV330"));
    // cut_cp copies all but the last 32 bytes and returns the count, so 70032 bytes in give 70000
    // out.
    EXPECT_EQ(cut_cp(path("in.bin").c_str(), path("out.tar.gz").c_str()), 70000);
    EXPECT_EQ(read(path("out.tar.gz")), p);
    write(path("tiny"), std::string(32, 'x'));
    // A file of exactly one trailer gives an empty output and 0.
    EXPECT_EQ(cut_cp(path("tiny").c_str(), path("empty").c_str()), 0);
    EXPECT_EQ(fs::file_size(path("empty")), 0u);
    EXPECT_EQ(cut_cp(path("missing").c_str(), path("x").c_str()), -1);
    // A missing source or a destination that cannot be created gives -1.
    EXPECT_EQ(cut_cp(path("in.bin").c_str(), path("no/such/dir/x").c_str()), -1);
}

TEST_F(UpdateFiles, FailedInstallLeavesTheWorkingFile)
{
    write(path("installed"), "old program");
    // The source vanished (a failed download): the installed file stays as it was.
    EXPECT_LT(install_copy(path("missing").c_str(), path("installed").c_str(), 0), 0);
    EXPECT_EQ(read(path("installed")), "old program");
    // A folder cannot be copied either; no temporary file is left behind.
    fs::create_directory(dir / "folder");
    EXPECT_LT(install_copy(path("folder").c_str(), path("installed").c_str(), 0), 0);
    EXPECT_EQ(read(path("installed")), "old program");
    write(path("new"), "new program");
    // The result is the number of bytes copied, 11 for "new program".
    EXPECT_EQ(install_copy(path("new").c_str(), path("installed").c_str(), 0), 11);
    EXPECT_EQ(read(path("installed")), "new program");
    for (const auto &e : fs::directory_iterator(dir))
        EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
}

TEST_F(UpdateFiles, CertificateInstalledByTargetNameWithItsDigest)
{
    // dir / "" gives the folder with a trailing separator.
    pem_install_dir = (dir / "").string();
    strcpy(g_uConfig.KEYPEMMD5, "unchanged");
    strcpy(g_uConfig.KEYNTPEMMD5, "old");
    write(path("notification_key.pem"), "old key");
    write(path("src_notification_key.pem"), "new key");
    // The configuration file is written through the working directory; keep it in the test folder.
    const fs::path cwd = fs::current_path();
    fs::current_path(dir);
    EXPECT_EQ(install_pem_file(path("src_notification_key.pem").c_str()), 0);
    // The working directory is restored right after the call; EXPECT_EQ does not return on
    // failure, so this line always runs.
    fs::current_path(cwd);
    EXPECT_EQ(read(path("notification_key.pem")), "new key");
    // Only the digest key of this target changes, now holding the digest the test expects for the
    // new content.
    EXPECT_STREQ(g_uConfig.KEYNTPEMMD5, "ab4fab4258f0eea935131a09524706db");
    EXPECT_STREQ(g_uConfig.KEYPEMMD5, "unchanged");
    EXPECT_FALSE(fs::exists(path("notification_key.pem.bak")));
    // A file name matching no target is refused with -1.
    EXPECT_EQ(install_pem_file(path("other.pem").c_str()), -1);
}

} // namespace
