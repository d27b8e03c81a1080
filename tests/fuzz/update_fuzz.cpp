// Update replies and files on arbitrary bytes: the CMS list reader and
// version rules, the REST reply reader and its checksum verdicts, the cloud
// list reader, the update file trailer check, and gzip and ZIP expansion
// (which must never write outside their target folder). The first byte
// selects the reader.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/gzip_file.h"
#include "core/update_trailer.h"
#include "update/update_internal.h"

// The fuzz target links only the readers, not the configuration code.
GatewayConfig g_uConfig;
std::mutex pem_digest_mutex;

namespace fs = std::filesystem;

namespace {

// A fresh folder per input, removed afterwards: nothing outlives the run.
struct WorkDir {
    fs::path path;
    WorkDir()
    {
        char tmpl[] = "/tmp/update_fuzz_XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            abort();
        path = tmpl;
    }
    ~WorkDir()
    {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

void write_file(const fs::path &p, const uint8_t *data, size_t size)
{
    FILE *f = fopen(p.c_str(), "wb");
    if (f == nullptr)
        abort();
    if (size > 0)
        fwrite(data, 1, size, f);
    fclose(f);
}

void text_readers(std::string_view text)
{
    const auto names = split_update_list(text);
    for (const auto n : names)
        if (n.empty() || n.find(',') != std::string_view::npos)
            abort();
    if (!names.empty()) {
        const std::string v = offered_version(names.back(), kListVersionOffset);
        if (!v.empty() && v.size() != kVersionLen)
            abort();
        (void)version_is_newer(comparable_version(text), v);
    }
    const RestReply r = parse_rest_reply(text);
    (void)pem_needs_from_reply(r, 0);
    (void)pem_needs_from_reply(r, 1);
    std::string name, version;
    if (cloud_list_offer(text, name, version) && version.size() != kVersionLen)
        abort();
    const std::string j = json_escaped(text);
    for (size_t i = 0; i < j.size(); ++i)
        if (static_cast<unsigned char>(j[i]) < 0x20)
            abort();
    (void)url_escaped(text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t mode = data[0] % 4;
    ++data;
    --size;
    fflush(stdout);
    const WorkDir work;
    const fs::path &dir = work.path;
    switch (mode) {
    case 0:
        text_readers(std::string_view(reinterpret_cast<const char *>(data), size));
        break;
    case 1:
        write_file(dir / "update.bin", data, size);
        (void)check_crc32((dir / "update.bin").c_str(), "VELTRONA_KRV330");
        break;
    case 2: {
        write_file(dir / "pkg.zip", data, size);
        const fs::path out = dir / "out" / "zip";
        fs::create_directories(out);
        (void)uncompress_zip_to_file(nullptr, (dir / "pkg.zip").c_str(), out.c_str());
        // Nothing may appear beside the target folder.
        for (const auto &e : fs::directory_iterator(dir / "out"))
            if (e.path() != out)
                abort();
        break;
    }
    case 3:
        write_file(dir / "in.gz", data, size);
        (void)uncompress_gzip_to_file((dir / "in.gz").c_str(), (dir / "out.pem").c_str());
        break;
    }
    return 0;
}
