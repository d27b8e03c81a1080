// In-memory INI document: every line of a configuration file kept in order, comments and
// blank lines included, so that a rewrite changes only the values that were set. The
// configuration file layer (config.cpp) loads, reads, repairs and flushes "hubcore.ini" with it.
#pragma once

#include <list>
#include <string>
#include <string_view>

/// Results of the document operations.
enum IniResult : int {
    INI_OK = 0,
    INI_NO_MEMORY = 1,
    INI_OPEN_FAILED = 2,
    INI_SHORT_WRITE = 3,
    INI_NO_SECTION = 4,
    INI_NO_KEY = 5,
    INI_EMPTY_FILE = 6,
};

/// Kinds of line node.
enum class IniLineKind : int {
    Other = 1,   ///< comment, blank or unrecognised line: text kept as read
    Section = 2, ///< section header
    Key = 3,     ///< key=value line
};

/// One line of the file. For a header, `text` holds the line as read (written back unchanged so
/// that nothing around the brackets is lost) and `name` the text between the brackets.
struct IniLine {
    IniLineKind kind = IniLineKind::Other;
    std::string text;
    std::string name;
    std::string key;   ///< everything before the first '=', untrimmed
    std::string value; ///< everything after the first '=', untrimmed, with comment and line end
};

/// The document: line nodes in file order.
struct IniDocument {
    std::list<IniLine> lines;
};

/// Room the caller of `ini_get_string` supplies: 256 characters and the terminator.
inline constexpr std::size_t INI_VALUE_SIZE = 257;

/// Creates an empty document (one empty comment node). Returns INI_OK or INI_NO_MEMORY.
int ini_new(IniDocument **doc);

/// Reads `path` into a new document stored in *doc (null on failure). Lines of any length and any
/// bytes are kept. Returns INI_OK, INI_OPEN_FAILED (errno tells why), INI_EMPTY_FILE or INI_NO_MEMORY.
int ini_load(IniDocument **doc, const char *path);

/// Copies the cleaned value of section/key into `out` (at least INI_VALUE_SIZE bytes; longer
/// values are cut). Returns INI_OK, INI_NO_SECTION or INI_NO_KEY.
int ini_get_string(const IniDocument *doc, const char *section, const char *key, char *out);

/// The cleaned value converted with base detection (0x hexadecimal, leading 0 octal).
int ini_get_int(const IniDocument *doc, const char *section, const char *key, int *out);
int ini_get_long(const IniDocument *doc, const char *section, const char *key, long *out);

/// The cleaned value as a decimal floating-point number.
int ini_get_double(const IniDocument *doc, const char *section, const char *key, double *out);

/// 1/YES/ON/TRUE give 1, 0/NO/OFF/FALSE give 0 (any case); other text leaves *out unchanged.
int ini_get_truth(const IniDocument *doc, const char *section, const char *key, int *out);

/// Sets section/key to the printf-formatted text. An existing key keeps whatever followed its
/// old value on the line (comment, line end); a new key is appended to its section, a new
/// section to the document. The comment arguments may be null. Returns INI_OK or INI_NO_MEMORY.
int ini_put_entry(IniDocument *doc, const char *section_comment, const char *section, const char *key_comment,
                  const char *key, const char *format, ...) __attribute__((format(printf, 6, 7)));

/// Writes the document to `path`. The file is replaced in one step (written beside it, synced,
/// then renamed over it), so a reader sees either the old or the new file and a failed write
/// leaves the old file untouched. Returns INI_OK, INI_OPEN_FAILED or INI_SHORT_WRITE.
int ini_flush(const IniDocument *doc, const char *path);

/// Releases the document (null is allowed).
void ini_free(IniDocument *doc);

// ---- helpers for the configuration file layer ----

/// The value as the getters see it: line end dropped, leading blanks skipped, a trailing
/// comment after the last ';' or '#' outside quotes cut, trailing blanks dropped, one pair of
/// enclosing double quotes removed.
std::string ini_clean_value(std::string_view raw);

/// Replaces the value of an existing key by `raw` exactly (no cleaning, the old comment dropped,
/// the old line end kept); adds the key as `ini_put_entry` does when it is missing.
int ini_set_raw(IniDocument *doc, const char *section, const char *key, std::string_view raw);

/// The whole document as `ini_flush` writes it.
std::string ini_render(const IniDocument *doc);

/// Owning handle for code that keeps a document in a scope.
struct IniDocumentFree {
    void operator()(IniDocument *doc) const { ini_free(doc); }
};
