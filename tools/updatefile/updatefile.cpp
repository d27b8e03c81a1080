// updatefile: makes an update file from a program or archive, and checks one.
//
//   updatefile make [--signature TEXT] [--big-endian] INPUT OUTPUT
//   updatefile check [--signature TEXT] FILE
//
// An update file is the payload, its CRC-32 (zlib's) little-endian, the
// 15-character signature and 13 further bytes (zero; the gateway does not
// read them). "make" writes OUTPUT through a temporary file; "check" runs the
// gateway's own trailer check and exits 0 when the file would be installed.
// --signature and --big-endian exist to make bad files for tests.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/update_trailer.h"

namespace {

constexpr char kSignature[] = "VELTRONA_KRV330";

int usage()
{
    fprintf(stderr, "usage: updatefile make [--signature TEXT] [--big-endian] INPUT OUTPUT\n"
                    "       updatefile check [--signature TEXT] FILE\n");
    return 2;
}

int make(const std::string &signature, bool big_endian, const char *in_path, const char *out_path)
{
    FILE *in = fopen(in_path, "rb");
    if (in == nullptr) {
        fprintf(stderr, "cannot read %s\n", in_path);
        return 1;
    }
    const std::string tmp = std::string(out_path) + ".tmp";
    FILE *out = fopen(tmp.c_str(), "wb");
    if (out == nullptr) {
        fclose(in);
        fprintf(stderr, "cannot write %s\n", tmp.c_str());
        return 1;
    }
    std::vector<unsigned char> block(64 * 1024);
    uLong crc = crc32(0, nullptr, 0);
    long long total = 0;
    bool ok = true;
    for (;;) {
        const size_t n = fread(block.data(), 1, block.size(), in);
        if (n == 0)
            break;
        crc = crc32(crc, block.data(), static_cast<uInt>(n));
        ok = ok && fwrite(block.data(), 1, n, out) == n;
        total += static_cast<long long>(n);
    }
    ok = ok && !ferror(in);
    fclose(in);
    std::array<unsigned char, UPDATE_TRAILER_SIZE> trailer{};
    for (int i = 0; i < 4; ++i)
        trailer[i] = static_cast<unsigned char>(big_endian ? crc >> (24 - 8 * i) : crc >> (8 * i));
    memcpy(&trailer[4], signature.data(), std::min<size_t>(signature.size(), 15));
    ok = ok && fwrite(trailer.data(), 1, trailer.size(), out) == trailer.size();
    ok = (fclose(out) == 0) && ok;
    if (!ok || rename(tmp.c_str(), out_path) != 0) {
        remove(tmp.c_str());
        fprintf(stderr, "cannot write %s\n", out_path);
        return 1;
    }
    printf("%s: payload %lld bytes, CRC-32 %08lX, signature %.15s\n", out_path, total, crc, signature.c_str());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    const std::string cmd = argv[1];
    std::string signature = kSignature;
    bool big_endian = false;
    std::vector<const char *> files;
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "--signature") == 0 && i + 1 < argc)
            signature = argv[++i];
        else if (strcmp(argv[i], "--big-endian") == 0)
            big_endian = true;
        else
            files.push_back(argv[i]);
    }
    if (signature.size() != 15) {
        fprintf(stderr, "the signature has 15 characters\n");
        return 2;
    }
    if (cmd == "make" && files.size() == 2)
        return make(signature, big_endian, files[0], files[1]);
    if (cmd == "check" && files.size() == 1) {
        const int rc = check_crc32(files[0], signature.c_str());
        printf("%s: %s\n", files[0], rc == 0 ? "good" : "bad");
        return rc == 0 ? 0 : 1;
    }
    return usage();
}
