// In-memory INI document used to load, repair and rewrite the configuration file. Runs on
// whatever thread calls it; a document is not shared between threads.
#include "core/ini_document.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

using LineIter = std::list<IniLine>::iterator;
using ConstLineIter = std::list<IniLine>::const_iterator;

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

char fold(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_nocase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i]))
            return false;
    return true;
}

std::string_view trim_blanks(std::string_view s)
{
    while (!s.empty() && is_blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back()))
        s.remove_suffix(1);
    return s;
}

// Where the value proper lies inside the raw text after '=': [begin, end). Everything from
// `end` on (blanks, comment, line end) is the remainder that an update keeps.
struct ValueSpan {
    std::size_t begin;
    std::size_t end;
};

ValueSpan value_span(std::string_view raw)
{
    std::size_t end = raw.size();
    if (end > 0 && raw[end - 1] == '\n') {
        --end;
        // A file edited on another system ends its lines with CR LF: the pair is one line end.
        if (end > 0 && raw[end - 1] == '\r')
            --end;
    }
    std::size_t begin = 0;
    while (begin < end && is_blank(raw[begin]))
        ++begin;
    for (char mark : {';', '#'}) {
        std::string_view v = raw.substr(begin, end - begin);
        std::size_t at = v.rfind(mark);
        std::size_t quote = v.rfind('"');
        if (at != std::string_view::npos && (quote == std::string_view::npos || at > quote))
            end = begin + at;
    }
    while (end > begin && is_blank(raw[end - 1]))
        --end;
    return {begin, end};
}

std::string strip_quotes(std::string_view v)
{
    if (!v.empty() && v.front() == '"')
        v.remove_prefix(1);
    if (!v.empty() && v.back() == '"')
        v.remove_suffix(1);
    return std::string(v);
}

bool ends_with_newline(const std::string &s)
{
    return !s.empty() && s.back() == '\n';
}

// Text of the node as written to the file.
std::string &node_tail(IniLine &line)
{
    return line.kind == IniLineKind::Key ? line.value : line.text;
}

IniLine parse_line(std::string_view line)
{
    IniLine node;
    if (!line.empty() && (line.front() == ';' || line.front() == '#')) {
        node.text = line;
        return node;
    }
    std::size_t eq = line.find('=');
    std::size_t open = line.find('[');
    std::size_t close = open == std::string_view::npos ? open : line.find(']', open + 1);
    if (eq == std::string_view::npos && close != std::string_view::npos) {
        node.kind = IniLineKind::Section;
        node.text = line;
        node.name = line.substr(open + 1, close - open - 1);
        return node;
    }
    if (eq != std::string_view::npos) {
        node.kind = IniLineKind::Key;
        node.key = line.substr(0, eq);
        node.value = line.substr(eq + 1);
        return node;
    }
    node.text = line;
    return node;
}

// First header of the section, or end().
template <typename Lines, typename Iter> Iter find_section(Lines &lines, std::string_view section)
{
    for (Iter it = lines.begin(); it != lines.end(); ++it)
        if (it->kind == IniLineKind::Section && equal_nocase(it->name, section))
            return it;
    return lines.end();
}

// Looks up section/key; on success *found is the key's node.
int find_key(const IniDocument *doc, const char *section, const char *key, const IniLine **found)
{
    if (doc == nullptr || section == nullptr || key == nullptr)
        return INI_NO_SECTION;
    auto sec = find_section<const std::list<IniLine>, ConstLineIter>(doc->lines, section);
    if (sec == doc->lines.end())
        return INI_NO_SECTION;
    for (auto it = std::next(sec); it != doc->lines.end() && it->kind != IniLineKind::Section; ++it) {
        if (it->kind == IniLineKind::Key && equal_nocase(trim_blanks(it->key), key)) {
            *found = &*it;
            return INI_OK;
        }
    }
    return INI_NO_KEY;
}

int get_clean(const IniDocument *doc, const char *section, const char *key, std::string *out)
{
    const IniLine *line = nullptr;
    int rc = find_key(doc, section, key, &line);
    if (rc == INI_OK)
        *out = ini_clean_value(line->value);
    return rc;
}

bool only_blank_lines(const std::string &s)
{
    for (char c : s)
        if (!is_blank(c) && c != '\n' && c != '\r')
            return false;
    return true;
}

IniLine make_other(std::string text)
{
    IniLine node;
    node.text = std::move(text);
    return node;
}

IniLine make_key(std::string_view key, std::string value)
{
    IniLine node;
    node.kind = IniLineKind::Key;
    node.key = key;
    node.value = std::move(value);
    return node;
}

std::string comment_line(const char *comment)
{
    std::string line = comment;
    if (line.empty() || (line.front() != ';' && line.front() != '#'))
        line.insert(0, "; ");
    line += '\n';
    return line;
}

// Adds key=text as a new line at the end of its section, or a new section at the end.
void append_key(IniDocument *doc, const char *section_comment, const char *section, const char *key_comment,
                const char *key, std::string_view text)
{
    auto &lines = doc->lines;
    std::string key_line(text);
    key_line += '\n';
    auto sec = find_section<std::list<IniLine>, LineIter>(lines, section);
    if (sec != lines.end()) {
        auto end = std::next(sec);
        while (end != lines.end() && end->kind != IniLineKind::Section)
            ++end;
        auto last = std::prev(end);
        auto at = end;
        if (last != sec && last->kind == IniLineKind::Other && only_blank_lines(last->text)) {
            // Keep the blank separator between this section and the next one.
            at = last;
        } else if (!ends_with_newline(node_tail(*last))) {
            node_tail(*last) += '\n';
        }
        if (key_comment != nullptr)
            lines.insert(at, make_other(comment_line(key_comment)));
        lines.insert(at, make_key(key, std::move(key_line)));
        return;
    }
    if (!lines.empty() && !node_tail(lines.back()).empty() && !ends_with_newline(node_tail(lines.back())))
        node_tail(lines.back()) += '\n';
    lines.push_back(make_other("\n"));
    if (section_comment != nullptr)
        lines.push_back(make_other(comment_line(section_comment)));
    IniLine header;
    header.kind = IniLineKind::Section;
    header.name = section;
    header.text = "[" + header.name + "]\n";
    lines.push_back(std::move(header));
    if (key_comment != nullptr)
        lines.push_back(make_other(comment_line(key_comment)));
    lines.push_back(make_key(key, std::move(key_line)));
}

IniLine *find_key_mutable(IniDocument *doc, const char *section, const char *key)
{
    const IniLine *line = nullptr;
    if (find_key(doc, section, key, &line) != INI_OK)
        return nullptr;
    return const_cast<IniLine *>(line);
}

// Mode for the replacement file: the old file's, or rw-r--r-- for a new one.
mode_t file_mode(const char *path)
{
    struct stat st {};
    if (stat(path, &st) == 0)
        return st.st_mode & 07777;
    return 0644;
}

} // namespace

std::string ini_clean_value(std::string_view raw)
{
    ValueSpan span = value_span(raw);
    return strip_quotes(raw.substr(span.begin, span.end - span.begin));
}

int ini_new(IniDocument **doc)
{
    *doc = nullptr;
    try {
        auto fresh = std::make_unique<IniDocument>();
        fresh->lines.push_back(make_other(""));
        *doc = fresh.release();
        return INI_OK;
    } catch (const std::bad_alloc &) {
        return INI_NO_MEMORY;
    }
}

int ini_load(IniDocument **doc, const char *path)
{
    *doc = nullptr;
    std::unique_ptr<FILE, int (*)(FILE *)> file(fopen(path, "re"), fclose);
    if (!file)
        return INI_OPEN_FAILED;
    try {
        std::string content;
        std::vector<char> block(4096);
        std::size_t got;
        while ((got = fread(block.data(), 1, block.size(), file.get())) > 0)
            content.append(block.data(), got);
        if (content.empty())
            return INI_EMPTY_FILE;
        auto fresh = std::make_unique<IniDocument>();
        std::string_view rest(content);
        while (!rest.empty()) {
            std::size_t nl = rest.find('\n');
            std::size_t len = nl == std::string_view::npos ? rest.size() : nl + 1;
            fresh->lines.push_back(parse_line(rest.substr(0, len)));
            rest.remove_prefix(len);
        }
        *doc = fresh.release();
        return INI_OK;
    } catch (const std::bad_alloc &) {
        return INI_NO_MEMORY;
    }
}

int ini_get_string(const IniDocument *doc, const char *section, const char *key, char *out)
{
    std::string value;
    int rc = get_clean(doc, section, key, &value);
    if (rc != INI_OK)
        return rc;
    std::size_t n = std::min(value.size(), INI_VALUE_SIZE - 1);
    memcpy(out, value.data(), n);
    out[n] = '\0';
    return INI_OK;
}

int ini_get_long(const IniDocument *doc, const char *section, const char *key, long *out)
{
    std::string value;
    int rc = get_clean(doc, section, key, &value);
    if (rc == INI_OK)
        *out = strtol(value.c_str(), nullptr, 0);
    return rc;
}

int ini_get_int(const IniDocument *doc, const char *section, const char *key, int *out)
{
    long value = 0;
    int rc = ini_get_long(doc, section, key, &value);
    if (rc == INI_OK)
        *out = static_cast<int>(value < INT_MIN ? INT_MIN : value > INT_MAX ? INT_MAX : value);
    return rc;
}

int ini_get_double(const IniDocument *doc, const char *section, const char *key, double *out)
{
    std::string value;
    int rc = get_clean(doc, section, key, &value);
    if (rc == INI_OK)
        *out = strtod(value.c_str(), nullptr);
    return rc;
}

int ini_get_truth(const IniDocument *doc, const char *section, const char *key, int *out)
{
    std::string value;
    int rc = get_clean(doc, section, key, &value);
    if (rc != INI_OK)
        return rc;
    for (const char *word : {"1", "YES", "ON", "TRUE"})
        if (equal_nocase(value, word))
            *out = 1;
    for (const char *word : {"0", "NO", "OFF", "FALSE"})
        if (equal_nocase(value, word))
            *out = 0;
    return INI_OK;
}

int ini_put_entry(IniDocument *doc, const char *section_comment, const char *section, const char *key_comment,
                  const char *key, const char *format, ...)
{
    try {
        std::string text;
        va_list args;
        va_start(args, format);
        va_list again;
        va_copy(again, args);
        int len = vsnprintf(nullptr, 0, format, args);
        va_end(args);
        if (len > 0) {
            text.resize(static_cast<std::size_t>(len) + 1);
            vsnprintf(text.data(), text.size(), format, again);
            text.resize(static_cast<std::size_t>(len));
        }
        va_end(again);

        if (IniLine *line = find_key_mutable(doc, section, key)) {
            // The old remainder (blanks, comment, line end) follows the new value, so an
            // explanation written behind a value survives every update.
            ValueSpan span = value_span(line->value);
            line->value = ini_clean_value(text) + line->value.substr(span.end);
            return INI_OK;
        }
        append_key(doc, section_comment, section, key_comment, key, text);
        return INI_OK;
    } catch (const std::bad_alloc &) {
        return INI_NO_MEMORY;
    }
}

int ini_set_raw(IniDocument *doc, const char *section, const char *key, std::string_view raw)
{
    try {
        if (IniLine *line = find_key_mutable(doc, section, key)) {
            std::string_view old = line->value;
            std::string_view line_end;
            if (old.ends_with("\r\n"))
                line_end = "\r\n";
            else if (old.ends_with('\n'))
                line_end = "\n";
            line->value = std::string(raw) + std::string(line_end);
            return INI_OK;
        }
        append_key(doc, nullptr, section, nullptr, key, raw);
        return INI_OK;
    } catch (const std::bad_alloc &) {
        return INI_NO_MEMORY;
    }
}

std::string ini_render(const IniDocument *doc)
{
    std::string out;
    for (const IniLine &line : doc->lines) {
        if (line.kind == IniLineKind::Key) {
            out += line.key;
            out += '=';
            out += line.value;
        } else {
            out += line.text;
        }
    }
    return out;
}

int ini_flush(const IniDocument *doc, const char *path)
{
    std::string content;
    try {
        content = ini_render(doc);
    } catch (const std::bad_alloc &) {
        return INI_NO_MEMORY;
    }
    std::string temp = std::string(path) + ".XXXXXX";
    int fd = mkstemp(temp.data());
    if (fd < 0)
        return INI_OPEN_FAILED;
    fchmod(fd, file_mode(path));
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    // The file must be on the disk before it takes the old one's name: a power cut must leave
    // either the old or the new file, never an empty one.
    bool ok = done == content.size() && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok) {
        unlink(temp.c_str());
        return INI_SHORT_WRITE;
    }
    if (rename(temp.c_str(), path) != 0) {
        unlink(temp.c_str());
        return INI_OPEN_FAILED;
    }
    return INI_OK;
}

void ini_free(IniDocument *doc)
{
    std::unique_ptr<IniDocument> owned(doc);
}
