// Shell command runner, clock text conversion, gzip unpacking and directory creation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include "core/create_dir.h"
#include "core/gzip_file.h"
#include "core/system_cmd.h"

namespace {

// A fresh folder under the test temp dir, removed afterwards.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp replaces the XXXXXX in the buffer itself, so the template must be a writable
        // copy.
        std::string tmpl = std::string(testing::TempDir()) + "hub_sys_XXXXXX";
        path_ = mkdtemp(tmpl.data());
    }
    // The single quotes keep the shell from splitting the path; everything made by a test goes
    // with it.
    ~TempDir() { (void)system(("rm -rf '" + path_ + "'").c_str()); }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string read_all(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void write_gzip(const std::string &path, const std::string &data)
{
    gzFile f = gzopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // Empty data skips gzwrite, which still leaves a valid gzip file with no content; an ASSERT
    // here ends only this helper, not the calling test.
    if (!data.empty()) {
        ASSERT_EQ(gzwrite(f, data.data(), static_cast<unsigned>(data.size())), static_cast<int>(data.size()));
    }
    gzclose(f);
}

// Sets TZ for one test and restores it.
class ZoneScope {
public:
    explicit ZoneScope(const char *tz)
    {
        const char *old = getenv("TZ");
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        setenv("TZ", tz, 1);
        // tzset makes the local time functions pick up the new TZ at once; the destructor calls it
        // again after restoring the old value.
        tzset();
    }
    ~ZoneScope()
    {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

} // namespace

TEST(SystemCmd, RunProgramMatchesExpectedOutput)
{
    struct Case {
        const char *command, *expect;
        int want;
    } cases[] = {
        {"echo '{\"sendno\":\"0\",\"msg_id\":\"12\"}'", "{\"sendno\":\"0\",\"msg_id\":\"", 1},
        {"printf 'a\\n{\"multicast_id\":1,\"success\":1,\"failure\":0,\"x\":1}\\n'", ",\"failure\":0,", 1},
        {"echo '{\"error\":1}'", "{\"sendno\":\"0\"", 0},
        {"echo anything", "", 0},
        {"echo anything", nullptr, 0},
        {"exit 3", "x", 0},
        {"/no/such/program 2>/dev/null", "x", 0},
    };
    // 1 means the output contained the expected text; empty or null text, a non-zero exit or a
    // missing program all give 0.
    for (const auto &c : cases)
        EXPECT_EQ(run_program(1, c.command, c.expect), c.want) << c.command;
}

TEST(SystemCmd, RunProgramSurvivesLinesLongerThanItsBuffer)
{
    // A 5000-character line arrives in pieces; the marker at its end is still found.
    EXPECT_EQ(run_program(0, "head -c 5000 /dev/zero | tr '\\0' 'x'; echo MARK", "MARK"), 1);
}

TEST(SystemCmd, ClockTextIsReadAsLocalTime)
{
    time_t t = 0;
    {
        ZoneScope zone("UTC");
        ASSERT_TRUE(local_time_text_to_calendar("2020-07-28 17:06:02", &t));
        // 2020-07-28 is day 18471 after 1970-01-01: 18471 × 86400 + 17 × 3600 + 6 × 60 + 2 =
        // 1595955962.
        EXPECT_EQ(t, 1595955962);
        ASSERT_TRUE(local_time_text_to_calendar("2020/07/28T17.06.02Z", &t)); // any separators
        EXPECT_EQ(t, 1595955962);
    }
    {
        ZoneScope zone("Europe/Berlin"); // summer time: two hours ahead of UTC
        ASSERT_TRUE(local_time_text_to_calendar("2020-07-28 17:06:02", &t));
        EXPECT_EQ(t, 1595955962 - 2 * 3600);
        ASSERT_TRUE(local_time_text_to_calendar("2020-01-28 17:06:02", &t)); // winter: one hour
        EXPECT_EQ(t, 1580231162 - 3600);
    }
    // Text missing its seconds, empty text and a null pointer are all rejected.
    EXPECT_FALSE(local_time_text_to_calendar("2020-07-28 17:06", &t));
    EXPECT_FALSE(local_time_text_to_calendar("", &t));
    EXPECT_FALSE(local_time_text_to_calendar(nullptr, &t));
}

TEST(GzipFile, UnpacksWholeBlocksAndTails)
{
    TempDir dir;
    std::mt19937 rng(7);
    // The fixed seed keeps the random, hardly compressible data the same on every run; 16384 and
    // 16385 check an exact multiple of 16 KiB and one byte past it, and size 0 checks an empty
    // stream.
    for (size_t size : {size_t{0}, size_t{1}, size_t{16384}, size_t{16385}, size_t{100000}}) {
        std::string data(size, '\0');
        for (auto &ch : data)
            ch = static_cast<char>(rng());
        write_gzip(dir / "in.gz", data);
        ASSERT_EQ(uncompress_gzip_to_file((dir / "in.gz").c_str(), (dir / "out").c_str()), 0) << size;
        EXPECT_EQ(read_all(dir / "out"), data) << size;
    }
}

TEST(GzipFile, Failures)
{
    TempDir dir;
    write_gzip(dir / "in.gz", std::string(50000, 'q'));
    EXPECT_EQ(uncompress_gzip_to_file((dir / "missing.gz").c_str(), (dir / "out").c_str()), -1);
    // The input is fine here, but the output's folder does not exist, so opening the output must
    // fail.
    EXPECT_EQ(uncompress_gzip_to_file((dir / "in.gz").c_str(), (dir / "no/such/dir/out").c_str()), -1);

    // Damaged compressed data is a read error, not a short success.
    std::string whole = read_all(dir / "in.gz");
    std::string corrupt = whole;
    // Flipping bits in the middle byte damages the compressed data, away from the header and the
    // trailer.
    corrupt[whole.size() / 2] ^= 0x55;
    std::ofstream(dir / "bad.gz", std::ios::binary)
        .write(corrupt.data(), static_cast<std::streamsize>(corrupt.size()));
    EXPECT_EQ(uncompress_gzip_to_file((dir / "bad.gz").c_str(), (dir / "out").c_str()), -1);
}

TEST(CreateDir, MakesEveryMissingLevel)
{
    TempDir dir;
    struct stat st {};
    EXPECT_EQ(CreateDir((dir / "a/b/c").c_str()), 0);
    ASSERT_EQ(stat((dir / "a/b/c").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The umask can only be read by setting it, so it is set to 0 and put straight back; the new
    // folder's mode must be 0755 minus those bits.
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
    // A path that already exists, with or without a trailing slash, counts as success, and a new
    // branch under an existing level is made too.
    EXPECT_EQ(CreateDir((dir / "a/b/c/").c_str()), 0); // already there
    EXPECT_EQ(CreateDir((dir / "a/x/").c_str()), 0);

    std::ofstream(dir / "file") << "x";
    // A regular file in the way fails both as the target and as a parent, and an empty path fails
    // too.
    EXPECT_EQ(CreateDir((dir / "file").c_str()), -1);
    EXPECT_EQ(CreateDir((dir / "file/sub").c_str()), -1);
    EXPECT_EQ(CreateDir(""), -1);
}
