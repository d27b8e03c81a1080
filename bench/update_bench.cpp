// The checks an update file goes through before it is installed, on a file of
// the size of a daemon build (8 MiB): the trailer and CRC-32 check in 64 KiB
// blocks, and the install copy that writes, flushes and renames.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/update_trailer.h"
#include "update/update_internal.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPayload = 8 * 1024 * 1024;

struct UpdateFile {
    fs::path dir;
    std::string path;
    UpdateFile()
    {
        char tmpl[] = "/tmp/update_bench_XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            abort();
        dir = tmpl;
        path = (dir / "HUB_core.bin").string();
        std::string data(kPayload, '\0');
        uint32_t x = 7;
        for (auto &c : data) {
            x = x * 1103515245u + 12345u;
            c = static_cast<char>(x >> 16);
        }
        const uint32_t crc =
            static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef *>(data.data()), static_cast<uInt>(data.size())));
        for (int i = 0; i < 4; ++i)
            data += static_cast<char>(crc >> (8 * i));
        data += "VELTRONA_KRV330";
        data += std::string(13, '\0');
        std::ofstream(path, std::ios::binary) << data;
    }
    ~UpdateFile() { fs::remove_all(dir); }
};

void BM_TrailerCheck(benchmark::State &state)
{
    UpdateFile f;
    fflush(stdout);
    for (auto _ : state) {
        if (check_crc32(f.path.c_str(), "VELTRONA_KRV330") != 0)
            state.SkipWithError("check failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
}
BENCHMARK(BM_TrailerCheck)->Unit(benchmark::kMillisecond);

void BM_InstallCopy(benchmark::State &state)
{
    UpdateFile f;
    const std::string target = (f.dir / "installed").string();
    for (auto _ : state) {
        if (install_copy(f.path.c_str(), target.c_str(), 0) < 0)
            state.SkipWithError("copy failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
}
BENCHMARK(BM_InstallCopy)->Unit(benchmark::kMillisecond);

} // namespace
