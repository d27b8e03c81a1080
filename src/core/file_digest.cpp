// File digests for the start-up certificate check and the certificate download
// jobs; stored digests go to the configuration file through its write lock.
#include "core/file_digest.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>

#include <openssl/evp.h>

#include "core/config.h"

namespace {

struct FileCloser {
    void operator()(FILE *f) const { fclose(f); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};

} // namespace

int calculate_md5(const char *path, char *hexout, char *stored, const char *key)
{
    if (hexout != nullptr)
        hexout[0] = '\0';
    std::unique_ptr<FILE, FileCloser> file(path != nullptr ? fopen(path, "rbe") : nullptr);
    if (!file) {
        printf("%s can't be opened.\n", path != nullptr ? path : "");
        if (stored != nullptr)
            stored[0] = '\0';
        return -1;
    }
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1)
        return -1;
    std::array<unsigned char, 1024> block{};
    size_t n;
    while ((n = fread(block.data(), 1, block.size(), file.get())) > 0) {
        if (EVP_DigestUpdate(ctx.get(), block.data(), n) != 1)
            return -1;
    }
    if (ferror(file.get()))
        return -1;
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1)
        return -1;

    std::array<char, 33> hex{};
    for (unsigned int i = 0; i < len && i < 16; ++i)
        snprintf(&hex[2 * i], 3, "%02x", digest[i]);
    if (hexout != nullptr)
        memcpy(hexout, hex.data(), hex.size());
    printf("%s MD5 : %s\n", path, hex.data());

    if (stored != nullptr && key != nullptr && strncmp(stored, hex.data(), 34) != 0) {
        memcpy(stored, hex.data(), hex.size());
        write_ini_string("7_VDPSet", key, hex.data());
    }
    return 0;
}
