// File digests and how a changed digest reaches the configuration file.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "core/file_digest.h"

namespace {

// Returns the file's exact bytes, or an empty string when it cannot be opened, so tests can
// compare the configuration file text in full.
std::string read_all(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Runs the test inside a fresh working directory, as the daemon runs in "/var/iot".
class FileDigest : public testing::Test {
protected:
    // The tests name hubcore.ini and the .pem files relatively, so each test needs its own empty
    // working directory; the old one is saved so TearDown can return to it.
    void SetUp() override
    {
        ASSERT_NE(getcwd(old_cwd_, sizeof(old_cwd_)), nullptr);
        std::string tmpl = std::string(testing::TempDir()) + "hub_md5_XXXXXX";
        // mkdtemp fills in the six X characters inside the buffer itself, which is why the
        // writable data() pointer is passed.
        dir_ = mkdtemp(tmpl.data());
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }
    void TearDown() override
    {
        // Steps out of the temporary directory before it is deleted.
        ASSERT_EQ(chdir(old_cwd_), 0);
        (void)system(("rm -rf '" + dir_ + "'").c_str());
    }
    char old_cwd_[PATH_MAX] = {};
    std::string dir_;
};

} // namespace

TEST_F(FileDigest, KnownDigests)
{
    struct Case {
        std::string content;
        const char *md5;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
        {std::string(1024, 'a'), "c9a34cfc85d982698c6ac89f76071abd"}, // exactly one block
        {std::string(3000, 'a'), "6ca003d00c9bb4569a4a27d751db7a89"}, // blocks and a tail
    };
    for (const auto &c : cases) {
        std::ofstream("cert.pem", std::ios::binary) << c.content;
        char hex[33];
        // With both null, calculate_md5 only computes the hex digest: it has no stored copy to
        // compare and no configuration key to update.
        EXPECT_EQ(calculate_md5("cert.pem", hex, nullptr, nullptr), 0);
        EXPECT_STREQ(hex, c.md5) << c.content.size();
    }
}

TEST_F(FileDigest, ChangedDigestIsStoredAndWritten)
{
    std::ofstream("hubcore.ini") << "[7_VDPSet]\nKEYPEMMD5=\nSERVICEPEMMD5=\n";
    std::ofstream("voip_key.pem") << "The quick brown fox jumps over the lazy dog";
    char hex[33];
    // The stored digest differs from the file's, so the call must replace it and write the new
    // value under KEYPEMMD5.
    char stored[34] = "0123456789abcdef0123456789abcdef";
    ASSERT_EQ(calculate_md5("voip_key.pem", hex, stored, "KEYPEMMD5"), 0);
    EXPECT_STREQ(stored, "9e107d9d372bb6826bd81d3542a419d6");
    EXPECT_NE(read_all("hubcore.ini").find("KEYPEMMD5=9e107d9d372bb6826bd81d3542a419d6\n"), std::string::npos)
        << read_all("hubcore.ini");

    // Unchanged: the file is not touched.
    std::ofstream("hubcore.ini") << "[7_VDPSet]\nKEYPEMMD5=marker\n";
    // The stored digest now matches, so the marker line shows that calculate_md5 leaves
    // hubcore.ini alone when nothing changed.
    ASSERT_EQ(calculate_md5("voip_key.pem", hex, stored, "KEYPEMMD5"), 0);
    EXPECT_EQ(read_all("hubcore.ini"), "[7_VDPSet]\nKEYPEMMD5=marker\n");

    // Missing file: digest cleared in memory only.
    memset(hex, 'x', sizeof(hex));
    // An unreadable file gives -1 and empties both the hex output and the stored copy.
    EXPECT_EQ(calculate_md5("missing.pem", hex, stored, "KEYPEMMD5"), -1);
    EXPECT_STREQ(hex, "");
    EXPECT_STREQ(stored, "");
    EXPECT_EQ(read_all("hubcore.ini"), "[7_VDPSet]\nKEYPEMMD5=marker\n");
}
