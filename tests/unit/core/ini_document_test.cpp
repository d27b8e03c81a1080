// The INI document: value cleaning, look-up rules, updates that keep comments, and files
// that are damaged or were edited on other systems.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "core/ini_document.h"

namespace {

namespace fs = std::filesystem;
using DocPtr = std::unique_ptr<IniDocument, IniDocumentFree>;

// Gives each test its own directory under /tmp and a test.ini path in it; load writes the text and
// parses it into a DocPtr, which releases the document through IniDocumentFree.
class IniDocumentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp rewrites the X characters in this stack array, so dir_ must take its own copy at
        // once.
        char pattern[] = "/tmp/ini_doc_XXXXXX";
        dir_ = mkdtemp(pattern);
        path_ = (dir_ / "test.ini").string();
    }
    void TearDown() override { fs::remove_all(dir_); }

    void write(const std::string &content) const { std::ofstream(path_, std::ios::binary) << content; }
    std::string read() const
    {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    DocPtr load(const std::string &content) const
    {
        write(content);
        IniDocument *doc = nullptr;
        EXPECT_EQ(ini_load(&doc, path_.c_str()), INI_OK);
        return DocPtr(doc);
    }
    // The buffer starts as "unset", so a getter that writes nothing is visible in the result; it
    // has the INI_VALUE_SIZE the getters fill.
    static std::string get(const IniDocument *doc, const char *section, const char *key, int *rc = nullptr)
    {
        char out[INI_VALUE_SIZE] = "unset";
        int r = ini_get_string(doc, section, key, out);
        if (rc != nullptr)
            *rc = r;
        return out;
    }

    fs::path dir_;
    std::string path_;
};

// The cases show the cut falls at the last ';' or '#' outside quotes, as "a;b;c" gives "a;b";
// quotes are then stripped with the blanks inside them kept, and a lone quote gives an empty
// value.
TEST(IniCleanValue, CutsCommentsBlanksQuotesAndLineEnds)
{
    struct Case {
        const char *raw;
        const char *clean;
    } cases[] = {
        {"5 ; seconds\n", "5"},
        {" 10.0.0.1 ; cms\n", "10.0.0.1"},
        {"\t value\t\n", "value"},
        {"\"A;B\"\n", "A;B"},
        {"\"A;B\" ; comment\n", "A;B"},
        {"x # hash\n", "x"},
        {"\"a#b\"\n", "a#b"},
        {"a;b;c\n", "a;b"},
        {"crlf\r\n", "crlf"},
        {"\"quoted\"\r\n", "quoted"},
        {"0 ; note\r\n", "0"},
        {"\n", ""},
        {"", ""},
        {"\"", ""},
        {"no newline", "no newline"},
        {"  \" padded \"  \n", " padded "},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ini_clean_value(c.raw), c.clean) << "raw: " << c.raw;
}

TEST_F(IniDocumentTest, LoadErrors)
{
    // doc starts as a non-null value so the test proves a failed ini_load resets it to null.
    IniDocument *doc = reinterpret_cast<IniDocument *>(0x1);
    EXPECT_EQ(ini_load(&doc, (dir_ / "missing.ini").c_str()), INI_OPEN_FAILED);
    EXPECT_EQ(doc, nullptr);
    write("");
    // An empty file is an error of its own, not a document without lines.
    EXPECT_EQ(ini_load(&doc, path_.c_str()), INI_EMPTY_FILE);
    EXPECT_EQ(doc, nullptr);
}

TEST_F(IniDocumentTest, LooksUpSectionsAndKeysWithoutRegardToCase)
{
    // Names are trimmed and compared without regard to case, and the first matching key wins, so
    // "first" is found rather than "second".
    DocPtr doc = load("; leading comment\n"
                      "[Main]\n"
                      "  Name  = first\n"
                      "name=second\n"
                      "[other]\n"
                      "only=here\n"
                      "[MAIN]\n"
                      "late=ignored\n");
    int rc = 0;
    EXPECT_EQ(get(doc.get(), "main", "NAME", &rc), "first");
    EXPECT_EQ(rc, INI_OK);
    get(doc.get(), "Main", "only", &rc);
    // "only" exists solely in [other]; look-up stays inside the requested section.
    EXPECT_EQ(rc, INI_NO_KEY);
    // A repeated section is not searched: the first header wins.
    get(doc.get(), "Main", "late", &rc);
    EXPECT_EQ(rc, INI_NO_KEY);
    get(doc.get(), "Absent", "only", &rc);
    EXPECT_EQ(rc, INI_NO_SECTION);
}

TEST_F(IniDocumentTest, ClassifiesLines)
{
    // Comment lines are Other even when they look like a key or header. "[a=b]" counts as a key
    // because it holds '=', splitting at the first '=' into key "[a" and value "b]", so it opens
    // no section. "plain" and the blank line are Other.
    DocPtr doc = load(";x=1\n#[y]\n[sec]\n[a=b]\nplain\n\nk=v=w\n");
    IniLineKind want[] = {IniLineKind::Other, IniLineKind::Other, IniLineKind::Section, IniLineKind::Key,
                          IniLineKind::Other, IniLineKind::Other, IniLineKind::Key};
    ASSERT_EQ(doc->lines.size(), std::size(want));
    auto it = doc->lines.begin();
    for (IniLineKind kind : want)
        EXPECT_EQ((it++)->kind, kind);
    EXPECT_EQ(get(doc.get(), "sec", "k"), "v=w");
    EXPECT_EQ(get(doc.get(), "sec", "[a"), "b]");
}

TEST_F(IniDocumentTest, NumericAndTruthGetters)
{
    DocPtr doc = load("[n]\ndec=42 ; c\nhex=0x1F\noct=010\nneg=-7\nbig=99999999999\nf=2.5\n"
                      "t1=yes\nt2=On\nt3=FALSE\nt4=0\nt5=maybe\n");
    struct IntCase {
        const char *key;
        int want;
    } ints[] = {{"dec", 42}, {"hex", 31}, {"oct", 8}, {"neg", -7}, {"big", 2147483647}};
    for (const IntCase &c : ints) {
        int v = -1;
        EXPECT_EQ(ini_get_int(doc.get(), "n", c.key, &v), INI_OK);
        EXPECT_EQ(v, c.want) << c.key;
    }
    long l = 0;
    EXPECT_EQ(ini_get_long(doc.get(), "n", "big", &l), INI_OK);
    EXPECT_EQ(l, 99999999999L);
    double d = 0;
    EXPECT_EQ(ini_get_double(doc.get(), "n", "f", &d), INI_OK);
    EXPECT_DOUBLE_EQ(d, 2.5);
    struct TruthCase {
        const char *key;
        int want;
    } truths[] = {{"t1", 1}, {"t2", 1}, {"t3", 0}, {"t4", 0}, {"t5", 7}};
    for (const TruthCase &c : truths) {
        int v = 7;
        EXPECT_EQ(ini_get_truth(doc.get(), "n", c.key, &v), INI_OK);
        EXPECT_EQ(v, c.want) << c.key;
    }
    int v = 3;
    EXPECT_EQ(ini_get_int(doc.get(), "n", "absent", &v), INI_NO_KEY);
    // A missing key leaves the output variable untouched.
    EXPECT_EQ(v, 3);
}

TEST_F(IniDocumentTest, UpdateKeepsTheCommentBehindTheValue)
{
    DocPtr doc = load("[s]\nkey=5 ; seconds\nq=\"A;B\" ; note\r\nplain=1\n");
    // The arguments are document, section comment, section, key comment, key, then a printf format
    // and its values.
    ASSERT_EQ(ini_put_entry(doc.get(), nullptr, "s", nullptr, "key", "%d", 7), INI_OK);
    // Section and key match without regard to case; the line keeps its spelling "q", its trailing
    // comment and its CR.
    ASSERT_EQ(ini_put_entry(doc.get(), nullptr, "S", nullptr, "Q", "%s", "x"), INI_OK);
    // A new text that carries its own explanation keeps the old one instead.
    ASSERT_EQ(ini_put_entry(doc.get(), nullptr, "s", nullptr, "plain", "%d ; new note", 2), INI_OK);
    ASSERT_EQ(ini_flush(doc.get(), path_.c_str()), INI_OK);
    EXPECT_EQ(read(), "[s]\nkey=7 ; seconds\nq=x ; note\r\nplain=2\n");
}

TEST_F(IniDocumentTest, NewKeysGoToTheEndOfTheirSection)
{
    struct Case {
        const char *name;
        const char *before;
        const char *key_comment;
        const char *after;
    } cases[] = {
        {"before the blank separator", "[a]\nx=1\n\n[b]\ny=2\n", nullptr, "[a]\nx=1\nk=v\n\n[b]\ny=2\n"},
        {"last section", "[b]\ny=2\n[a]\nx=1\n", nullptr, "[b]\ny=2\n[a]\nx=1\nk=v\n"},
        {"unterminated last line", "[a]\nx=1", nullptr, "[a]\nx=1\nk=v\n"},
        {"unterminated header", "[a]", nullptr, "[a]\nk=v\n"},
        {"with key comment", "[a]\nx=1\n", "why", "[a]\nx=1\n; why\nk=v\n"},
        {"empty section before another", "[a]\n[b]\n", nullptr, "[a]\nk=v\n[b]\n"},
    };
    for (const Case &c : cases) {
        DocPtr doc = load(c.before);
        ASSERT_EQ(ini_put_entry(doc.get(), nullptr, "a", c.key_comment, "k", "%s", "v"), INI_OK);
        EXPECT_EQ(ini_render(doc.get()), c.after) << c.name;
    }
}

TEST_F(IniDocumentTest, NewSectionsGoToTheEndBehindABlankLine)
{
    // A new section goes after a blank line, with its comment above the header and the key comment
    // above the key; the getter later returns "0", because the comment from the format is cut off
    // on reading.
    DocPtr doc = load("[a]\nx=1");
    ASSERT_EQ(ini_put_entry(doc.get(), "section note", "b", "key note", "k", "%d ; 0 - off, 1 - on", 0),
              INI_OK);
    EXPECT_EQ(ini_render(doc.get()), "[a]\nx=1\n\n; section note\n[b]\n; key note\nk=0 ; 0 - off, 1 - on\n");
    EXPECT_EQ(get(doc.get(), "b", "k"), "0");

    IniDocument *fresh = nullptr;
    ASSERT_EQ(ini_new(&fresh), INI_OK);
    DocPtr owned(fresh);
    ASSERT_EQ(ini_put_entry(fresh, nullptr, "one", nullptr, "a", "%s", ""), INI_OK);
    ASSERT_EQ(ini_put_entry(fresh, nullptr, "two", nullptr, "b", "%d", 1), INI_OK);
    ASSERT_EQ(ini_put_entry(fresh, nullptr, "one", nullptr, "c", "%d", 2), INI_OK);
    // A fresh document renders a blank line before its first section too, and "c" joins [one]
    // after "a" even though [two] was added in between.
    EXPECT_EQ(ini_render(fresh), "\n[one]\na=\nc=2\n\n[two]\nb=1\n");
}

TEST_F(IniDocumentTest, RoundTripsDamagedFilesByteForByte)
{
    std::string long_value(400, 'L');
    // Built with an explicit length, because a string literal would end at the first zero byte.
    std::string garbage("\x01\x02\xff\xfe\x00zz[\x00\r\n", 11);
    std::string content = "[s]\r\n"
                          "crlf=1 ; c\r\n" +
                          garbage + "long=" + long_value + "\n" + std::string(300, '=') + "\n" +
                          std::string("bin=\xc3\x28\x00tail\n", 12) + "   [ s2 ] ; header note\n" +
                          "last=no newline";
    write(content);
    IniDocument *raw = nullptr;
    ASSERT_EQ(ini_load(&raw, path_.c_str()), INI_OK);
    DocPtr doc(raw);
    // Rendering an unchanged document reproduces the file exactly, including CR LF ends, zero
    // bytes, overlong lines and the missing final newline.
    EXPECT_EQ(ini_render(doc.get()), content);

    EXPECT_EQ(get(doc.get(), "s", "crlf"), "1");
    // Values longer than a getter's buffer are cut, never overrun.
    EXPECT_EQ(get(doc.get(), "s", "long"), long_value.substr(0, INI_VALUE_SIZE - 1));
    // The header's leading blanks and trailing comment are dropped, but the blanks inside the
    // brackets belong to the section name.
    EXPECT_EQ(get(doc.get(), " s2 ", "last"), "no newline");

    // Setting a value changes that line only; every line not understood survives.
    ASSERT_EQ(ini_put_entry(doc.get(), nullptr, "s", nullptr, "long", "%s", "short"), INI_OK);
    ASSERT_EQ(ini_put_entry(doc.get(), nullptr, " s2 ", nullptr, "new", "%s", "v"), INI_OK);
    ASSERT_EQ(ini_flush(doc.get(), path_.c_str()), INI_OK);
    std::string expect = content;
    expect.replace(expect.find(long_value), long_value.size(), "short");
    // The new key follows the last line, which had no newline, so a line end is added before
    // "new=v".
    expect += "\nnew=v\n";
    // The expected value is passed as a C string, so it is compared only up to its embedded zero
    // byte.
    EXPECT_EQ(get(doc.get(), "s", "bin"), std::string("\xc3\x28\x00tail", 7).c_str());
    EXPECT_EQ(read(), expect);
}

TEST_F(IniDocumentTest, SetRawReplacesValueAndDropsComment)
{
    DocPtr doc = load("[s]\nLanMode=0 ; 0 - Internet\r\nx=1\n");
    // ini_set_raw finds "LanMode" without regard to case and writes the value as given: the
    // comment is dropped but the line keeps its CR, and the quotes and the leading blank of " a"
    // are kept.
    ASSERT_EQ(ini_set_raw(doc.get(), "s", "lanmode", "1"), INI_OK);
    ASSERT_EQ(ini_set_raw(doc.get(), "s", "added", "\" a\""), INI_OK);
    EXPECT_EQ(ini_render(doc.get()), "[s]\nLanMode=1\r\nx=1\nadded=\" a\"\n");
}

TEST_F(IniDocumentTest, FailedFlushLeavesTheOldFile)
{
    DocPtr doc = load("[s]\nk=old\n");
    ASSERT_EQ(ini_put_entry(doc.get(), nullptr, "s", nullptr, "k", "%s", std::string(4096, 'n').c_str()),
              INI_OK);
    // A file size limit stands in for a full disk: the write comes up short.
    signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit small = old_limit;
    small.rlim_cur = 1024;
    setrlimit(RLIMIT_FSIZE, &small);
    // The old limit is restored at once, before any check can stop the test.
    int rc = ini_flush(doc.get(), path_.c_str());
    setrlimit(RLIMIT_FSIZE, &old_limit);
    EXPECT_EQ(rc, INI_SHORT_WRITE);
    // After the short write, the file on disk still holds its old text.
    EXPECT_EQ(read(), "[s]\nk=old\n");

    // A path in a directory that does not exist gives INI_OPEN_FAILED.
    EXPECT_EQ(ini_flush(doc.get(), (dir_ / "no" / "such" / "dir.ini").c_str()), INI_OPEN_FAILED);
    // Nothing but the file itself is left behind in the directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(IniDocumentTest, FlushKeepsTheFileMode)
{
    write("[s]\nk=1\n");
    // 0640 differs from the mode a newly created file would usually get, so the check shows that
    // flush carries the old mode over.
    chmod(path_.c_str(), 0640);
    IniDocument *raw = nullptr;
    ASSERT_EQ(ini_load(&raw, path_.c_str()), INI_OK);
    DocPtr doc(raw);
    ASSERT_EQ(ini_flush(doc.get(), path_.c_str()), INI_OK);
    // Masking with perms::all compares only the permission bits.
    EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

} // namespace
