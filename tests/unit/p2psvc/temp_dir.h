// A folder of its own under /tmp for one test, removed with everything in it
// when the test ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

struct TempDir {
    std::string path;
    TempDir()
    {
        char tmpl[] = "/tmp/p2psvc-test-XXXXXX";
        const char *made = mkdtemp(tmpl);
        path = made != nullptr ? made : "";
    }
    ~TempDir()
    {
        std::error_code ec;
        if (!path.empty()) {
            std::filesystem::remove_all(path, ec);
        }
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string operator/(const char *name) const { return path + "/" + name; }
};
