// REST replies: checksum verdicts, the cloud list, certificate targets.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/config.h"
#include "update/update_internal.h"

namespace {

class RestReplyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The configuration is global, so each test starts from these four stored digests.
        strcpy(g_uConfig.KEYPEMMD5, "aaaa");
        strcpy(g_uConfig.SERVICEPEMMD5, "bbbb");
        strcpy(g_uConfig.KEYNTPEMMD5, "cccc");
        strcpy(g_uConfig.SERVICENTPEMMD5, "dddd");
    }
};

TEST_F(RestReplyTest, ChecksumRepliesMarkWhatDiffers)
{
    // Each checksum in data that differs from the stored digest sets its need flag, and a missing
    // one sets none: in the first row "aaaa" matches the stored key digest and "ffff" differs from
    // "bbbb", so only kNeedVoipServices is set; the brand picks which pair of action names is
    // read.
    const struct {
        int brand;
        const char *reply;
        unsigned need;
    } cases[] = {
        {0, R"({"success":true,"action":"getvarnoHaIosPemChecksum","data":{"keychecksum":"aaaa","servicechecksum":"ffff"}})",
         kNeedVoipServices},
        {0, R"({"success":false,"action":"getvarnoHaIosPemChecksum","data":{"keychecksum":"x","servicechecksum":"y"}})", 0},
        {0, R"({"success":true,"action":"getvarnoHaIosNtPemChecksum","data":{"keychecksum":"x","servicechecksum":"y"}})",
         kNeedNtKey | kNeedNtServices},
        {0, R"({"success":true,"action":"getvarnoHaIosNtPemChecksum","data":{"keychecksum":"cccc"}})", 0},
        {1, R"({"success":true,"action":"getvarnoVeIosPemChecksum","data":{"keychecksum":"x","servicechecksum":"bbbb"}})",
         kNeedVoipKey},
        // The other brand's action, unknown actions and data that is no object do nothing.
        {1, R"({"success":true,"action":"getvarnoHaIosPemChecksum","data":{"keychecksum":"x"}})", 0},
        {0, R"({"success":true,"action":"other","data":{"keychecksum":"x"}})", 0},
        {0, R"({"success":true,"action":"getvarnoHaIosPemChecksum","data":"keychecksum"})", 0},
        {0, R"({"success":"true","action":"getvarnoHaIosPemChecksum","data":{"keychecksum":"x"}})", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(pem_needs_from_reply(parse_rest_reply(c.reply), c.brand), c.need) << c.reply;
}

TEST_F(RestReplyTest, EnvelopeReading)
{
    const RestReply r = parse_rest_reply(R"({"success":true,"data":{"a":1},"action":"x"})");
    EXPECT_TRUE(r.parsed && r.success && r.has_data && r.has_action);
    EXPECT_EQ(r.action, "x");
    // data is kept as its raw JSON text, so the key is found with its quotes.
    EXPECT_NE(r.data.find("\"a\""), std::string::npos);
    // A file-list line, HTML, empty text, cut JSON and a bare array all leave both fields unset.
    for (const char *bad : {"RIZIV_U_V1,auto_update_1.0.01_20200801.zip", "<html>", "", "{\"success\":tr", "[1,2]"}) {
        const RestReply b = parse_rest_reply(bad);
        EXPECT_FALSE(b.has_data || b.has_action) << bad;
    }
}

TEST_F(RestReplyTest, CloudListOffer)
{
    std::string name, version;
    // Of the two names the second is offered; the version is the name without its "auto_update_"
    // prefix and ".zip" suffix.
    EXPECT_TRUE(cloud_list_offer("auto_update_1.0.00_20200101.zip,auto_update_1.0.01_20200801.zip", name, version));
    EXPECT_EQ(name, "auto_update_1.0.01_20200801.zip");
    EXPECT_EQ(version, "1.0.01_20200801");
    // Empty entries after the name are skipped rather than offered.
    EXPECT_TRUE(cloud_list_offer("auto_update_1.0.01_20200801.zip,,", name, version));
    // An empty list, only commas, a name without ".zip", and names holding "/" or ".." offer
    // nothing.
    for (const char *bad : {"", ",", "auto_update_1.0", "auto_update_1.0.01_2020../..zip", "auto_update_1.0.0/_20200801"})
        EXPECT_FALSE(cloud_list_offer(bad, name, version)) << bad;
}

TEST_F(RestReplyTest, CertificateTargetsAndDownloadNames)
{
    const struct {
        const char *target;
        const char *key;
        const char *installed;
    } cases[] = {
        {"/tmp/notification_key.pem", "KEYNTPEMMD5", "notification_key.pem"},
        {"/tmp/notification_services.pem", "SERVICENTPEMMD5", "notification_services.pem"},
        {"/tmp/voip_key.pem", "KEYPEMMD5", "voip_key.pem"},
        {"/tmp/voip_services.pem", "SERVICEPEMMD5", "voip_services.pem"},
    };
    for (const auto &c : cases) {
        // Each of the four install paths maps to the configuration key of its digest and the file
        // name it is installed under; any other path gives null.
        const PemTarget *t = pem_target_for(c.target);
        ASSERT_NE(t, nullptr) << c.target;
        EXPECT_STREQ(t->digest_key, c.key);
        EXPECT_STREQ(t->installed, c.installed);
    }
    EXPECT_EQ(pem_target_for("/tmp/other.pem"), nullptr);
    // Download names depend on the brand and on one need flag; for pem_checksum_action, true gives
    // the Nt action of the brand.
    EXPECT_STREQ(pem_download_name(0, kNeedVoipServices), "pem/varno_Halden/halden_services.pem.gz");
    EXPECT_STREQ(pem_download_name(1, kNeedNtKey), "pem/varno_Veltrona/veltrona_key_nt.pem.gz");
    EXPECT_STREQ(pem_checksum_action(1, true), "getvarnoVeIosNtPemChecksum");
}

} // namespace
