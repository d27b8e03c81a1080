// The app's pin store: first use pins, a pinned key is accepted, a changed
// key is refused with the line to remove, a required pin is required, and
// apps that meet a new gateway at the same time pin one key only.
#include "p2psvc/device_key.h"
#include "p2psvc/device_registry.h"
#include "p2psvc/pin_store.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

using p2psvc::PinStore;

namespace {

constexpr char kUid[] = "ABCDEFGHIJ0123456789";
constexpr char kOther[] = "ZZZZZZZZZZ9999999999";

std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

TEST(P2pPinStore, FirstUsePinsThenOnlyThatKeyIsAccepted)
{
    TempDir dir;
    const std::string file = dir.path + "/pins";
    const std::string key(32, '\x11');
    const std::string other_key(32, '\x22');
    PinStore pins(file, false);
    std::string why;

    EXPECT_EQ(pins.check(kUid, key, why), PinStore::Verdict::FirstUse);
    const std::string text = slurp(file);
    EXPECT_EQ(text.rfind(p2psvc::registry_line(kUid, key) + " first seen 20", 0), 0u) << text;
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The file is what the relay's registry parser reads.
    EXPECT_TRUE(p2psvc::parse_registry(text).errors.empty());

    EXPECT_EQ(pins.check(kUid, key, why), PinStore::Verdict::Known);
    EXPECT_EQ(pins.check(kUid, other_key, why), PinStore::Verdict::Changed);
    EXPECT_EQ(why, "gateway " + std::string(kUid) + " key changed: expected " + p2psvc::base64_encode(key) +
                       ", offered " + p2psvc::base64_encode(other_key) +
                       "; if the gateway was re-provisioned, remove its line from " + file);
    // Another gateway is pinned on its own line; the first keeps its pin.
    EXPECT_EQ(pins.check(kOther, other_key, why), PinStore::Verdict::FirstUse);
    EXPECT_EQ(pins.check(kUid, key, why), PinStore::Verdict::Known);
    EXPECT_EQ(pins.check(kUid, other_key, why), PinStore::Verdict::Changed);
}

TEST(P2pPinStore, PairingDataAndRequiredPins)
{
    TempDir dir;
    const std::string file = dir.path + "/pins";
    const std::string old_key(32, '\x01');
    const std::string new_key(32, '\x02');
    const std::string stranger(32, '\x03');
    // Filled in advance from provisioning output: comments, a key being
    // changed (two lines), a line the parser skips, no final newline.
    std::ofstream(file) << "# my gateways\n"
                        << p2psvc::registry_line(kUid, old_key) << " hall\n"
                        << "garbage line\n"
                        << p2psvc::registry_line(kUid, new_key);
    std::string why;
    for (bool require : {false, true}) {
        PinStore pins(file, require);
        EXPECT_EQ(pins.check(kUid, old_key, why), PinStore::Verdict::Known);
        EXPECT_EQ(pins.check(kUid, new_key, why), PinStore::Verdict::Known);
        EXPECT_EQ(pins.check(kUid, stranger, why), PinStore::Verdict::Changed);
        EXPECT_NE(why.find("expected " + p2psvc::base64_encode(old_key) + " or " + p2psvc::base64_encode(new_key)),
                  std::string::npos)
            << why;
    }
    PinStore strict(file, true);
    EXPECT_EQ(strict.check(kOther, stranger, why), PinStore::Verdict::NotPinned);
    EXPECT_NE(why.find(kOther), std::string::npos);
    EXPECT_EQ(PinStore(dir.path + "/none", true).check(kOther, stranger, why), PinStore::Verdict::NotPinned);
    EXPECT_FALSE(std::filesystem::exists(dir.path + "/none"));

    // Pinning after a last line without newline starts a line of its own.
    PinStore pins(file, false);
    EXPECT_EQ(pins.check(kOther, stranger, why), PinStore::Verdict::FirstUse);
    EXPECT_EQ(pins.check(kOther, stranger, why), PinStore::Verdict::Known);
    EXPECT_EQ(pins.check(kUid, new_key, why), PinStore::Verdict::Known);

    EXPECT_EQ(PinStore(dir.path + "/no/such/dir/pins", false).check(kUid, old_key, why),
              PinStore::Verdict::Unusable);
}

TEST(P2pPinStoreConcurrency, RacingFirstUsesPinOneKey)
{
    TempDir dir;
    const std::string file = dir.path + "/pins";
    std::vector<std::thread> apps;
    std::vector<PinStore::Verdict> verdicts(8);
    for (std::size_t i = 0; i < verdicts.size(); ++i) {
        apps.emplace_back([&, i] {
            std::string why;
            verdicts[i] = PinStore(file, false).check(kUid, std::string(32, static_cast<char>('a' + i % 2)), why);
        });
    }
    for (auto &t : apps) {
        t.join();
    }
    int first = 0;
    int known = 0;
    int changed = 0;
    for (auto v : verdicts) {
        first += v == PinStore::Verdict::FirstUse;
        known += v == PinStore::Verdict::Known;
        changed += v == PinStore::Verdict::Changed;
    }
    EXPECT_EQ(first, 1);
    EXPECT_EQ(first + known, 4);
    EXPECT_EQ(changed, 4);
    EXPECT_EQ(p2psvc::parse_registry(slurp(file)).keys.size(), 1u);
}
