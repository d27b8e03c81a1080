// Single-value reads and writes of the configuration file after start-up. Called from any thread
// (CMS command threads, the update thread, HTTP jobs). Writers hold `ini_mutex`; readers load
// without it and fall back to it only when the file is momentarily absent.
#include "core/config.h"

#include <mutex>
#include <fcntl.h>
#include <unistd.h>

#include <minIni.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "core/config_internal.h"
#include "core/file_ops.h"
#include "core/ini_document.h"

namespace {

using DocPtr = std::unique_ptr<IniDocument, IniDocumentFree>;

bool equal_nocase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string_view trim_blanks(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

DocPtr load(const char *path, int *rc_out = nullptr)
{
    IniDocument *raw = nullptr;
    int rc = ini_load(&raw, path);
    if (rc_out != nullptr)
        *rc_out = rc;
    return DocPtr(raw);
}

// A writer replaces the file by deleting it and renaming the backup, under `ini_mutex`. A load
// that fails may have fallen between the two; once the lock is ours the swap is over.
DocPtr load_for_reading()
{
    DocPtr doc = load(CONFIG_FILE);
    if (!doc) {
        std::lock_guard lock(ini_mutex);
        doc = load(CONFIG_FILE);
    }
    return doc;
}

// Adds a key that a reader found missing, unless a writer added it meanwhile.
void add_missing_key(const char *section, const char *key, const std::string &text)
{
    std::lock_guard lock(ini_mutex);
    DocPtr doc = load(CONFIG_FILE);
    if (!doc)
        return;
    char buf[INI_VALUE_SIZE];
    if (ini_get_string(doc.get(), section, key, buf) == INI_OK)
        return;
    ini_put_entry(doc.get(), nullptr, section, nullptr, key, "%s", text.c_str());
    ini_flush(doc.get(), CONFIG_FILE);
}

// How a value is stored so that it reads back unchanged: plain, or in double quotes when it
// holds ';' or '#', begins or ends with a blank, or has quotes of its own at either end.
std::string stored_form(const std::string &value)
{
    if (ini_clean_value(value) == value)
        return value;
    return "\"" + value + "\"";
}

std::string expected_reading(const std::string &value)
{
    return value.substr(0, INI_VALUE_SIZE - 1);
}

// Whether the backup written by the INI writer holds exactly the old file with the one value
// changed: every other key reads as before and the new value reads back as given. A short
// write on a full disk, or a line the writer could not handle, fails this check.
bool backup_is_sound(const IniDocument *old_doc, const char *section, const char *key,
                     const std::string &value)
{
    DocPtr bak = load(CONFIG_BACKUP);
    if (!bak)
        return false;
    char want[INI_VALUE_SIZE];
    char got[INI_VALUE_SIZE];
    if (ini_get_string(bak.get(), section, key, got) != INI_OK || got != expected_reading(value))
        return false;
    if (old_doc == nullptr)
        return true;
    const std::string *current = nullptr;
    for (const IniLine &line : old_doc->lines) {
        if (line.kind == IniLineKind::Section) {
            current = &line.name;
            continue;
        }
        if (line.kind != IniLineKind::Key || current == nullptr)
            continue;
        std::string name(trim_blanks(line.key));
        if (equal_nocase(*current, section) && equal_nocase(name, key))
            continue;
        int old_rc = ini_get_string(old_doc, current->c_str(), name.c_str(), want);
        int new_rc = ini_get_string(bak.get(), current->c_str(), name.c_str(), got);
        if (old_rc != new_rc || (old_rc == INI_OK && strcmp(want, got) != 0))
            return false;
    }
    return true;
}

bool sync_file(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

// Sets the value in the backup copy. The INI writer does it; where its result is not exactly
// the old file with this value changed (its own quoting, lines with NUL bytes), the document
// writes the backup instead, from the old file.
bool write_backup(const char *section, const char *key, const std::string &value)
{
    if (ini_puts(section, key, value.c_str(), CONFIG_BACKUP) == 0)
        return false;
    int rc = INI_OK;
    DocPtr old_doc = load(CONFIG_FILE_DOT, &rc);
    if (backup_is_sound(old_doc.get(), section, key, value))
        return sync_file(CONFIG_BACKUP);
    if (!old_doc) {
        if (rc != INI_EMPTY_FILE)
            return false;
        IniDocument *raw = nullptr;
        if (ini_new(&raw) != INI_OK)
            return false;
        old_doc.reset(raw);
    }
    if (ini_set_raw(old_doc.get(), section, key, stored_form(value)) != INI_OK)
        return false;
    return ini_flush(old_doc.get(), CONFIG_BACKUP) == INI_OK;
}

} // namespace

int read_ini_int(const char *section, const char *key, int32_t *out, int32_t def)
{
    DocPtr doc = load_for_reading();
    if (!doc) {
        ini_init();
        return 0;
    }
    int value = 0;
    if (ini_get_int(doc.get(), section, key, &value) == INI_OK) {
        *out = value;
        return 0;
    }
    *out = def;
    add_missing_key(section, key, std::to_string(def));
    return 0;
}

int read_ini_string(const char *section, const char *key, char *dst, std::size_t size, const char *def)
{
    DocPtr doc = load_for_reading();
    if (!doc) {
        ini_init();
        return 0;
    }
    char buf[INI_VALUE_SIZE];
    if (ini_get_string(doc.get(), section, key, buf) == INI_OK) {
        copy_cut(dst, size, without_cr(buf));
        return 0;
    }
    copy_cut(dst, size, def);
    add_missing_key(section, key, def);
    return 0;
}

int write_ini_string(const char *section, const char *key, const char *text)
{
    // A line break would end the line early and smuggle the rest in as lines of their own.
    if (text == nullptr)
        text = "";
    std::string value(text, strcspn(text, "\r\n"));
    std::lock_guard lock(ini_mutex);
    if (copy_file(CONFIG_FILE_DOT, CONFIG_BACKUP) != 0) {
        delete_file(CONFIG_BACKUP);
        if (copy_file(CONFIG_FILE_DOT, CONFIG_BACKUP) != 0) {
            remove(CONFIG_BACKUP);
            return -1;
        }
    }
    if (!write_backup(section, key, value)) {
        // The file stays as it was; the half-made copy goes.
        delete_file(CONFIG_BACKUP);
        return 0;
    }
    delete_file(CONFIG_FILE_DOT);
    // Should the rename fail, the complete backup stays and the next load puts it in place.
    return rename_file(CONFIG_BACKUP, CONFIG_FILE_DOT) == 0 ? 1 : 0;
}

int write_ini_int(const char *section, const char *key, int value)
{
    char text[16];
    snprintf(text, sizeof text, "%d", value);
    return write_ini_string(section, key, text);
}

int read_file_ini_string(const char *path, const char *section, const char *key, const char *def, char *dst,
                         std::size_t size)
{
    if (size == 0)
        return 0;
    ini_gets(section, key, def, dst, static_cast<int>(size), path);
    copy_cut(dst, size, without_cr(dst));
    return static_cast<int>(strlen(dst));
}
