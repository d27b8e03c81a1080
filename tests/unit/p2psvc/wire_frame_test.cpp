// Frame header checks and control payload codecs of the P2P wire protocol.
#include "p2psvc/wire_frame.h"

#include <gtest/gtest.h>

using namespace p2psvc;

namespace {

// Builds a raw header with put_header and runs check_header on it; the type is cast from a plain
// byte so that unknown values such as 0x22 can be tried.
HeaderCheck check(std::uint8_t type, std::uint8_t ch, std::uint16_t len)
{
    std::uint8_t raw[kFrameHeaderSize];
    put_header(raw, static_cast<FrameType>(type), ch, len);
    FrameHeader h;
    return check_header(raw, h);
}

} // namespace

TEST(WireFrame, HeaderChecks)
{
    struct Case {
        const char *what;
        std::uint8_t type;
        std::uint8_t ch;
        std::uint16_t len;
        HeaderCheck want;
    };
    // Each limit is tried at its edge and one beyond it: reliable payloads up to 1384 bytes,
    // unreliable up to 1388, tunnel data up to 16384, and channels 0 to 31. The channel byte of
    // tunnel data, type 0x32, is not held to 31, so 255 passes.
    const Case cases[] = {
        {"reliable at its limit", 0x20, 31, 1384, HeaderCheck::Ok},
        {"reliable one over", 0x20, 8, 1385, HeaderCheck::BadLength},
        {"unreliable at its limit", 0x21, 2, 1388, HeaderCheck::Ok},
        {"unreliable one over", 0x21, 2, 1389, HeaderCheck::BadLength},
        {"empty channel packet", 0x20, 8, 0, HeaderCheck::BadLength},
        {"channel 32", 0x20, 32, 10, HeaderCheck::BadChannel},
        {"channel 255 unreliable", 0x21, 255, 10, HeaderCheck::BadChannel},
        {"ping with payload", 0x40, 0, 1, HeaderCheck::BadLength},
        {"ping with a channel", 0x40, 3, 0, HeaderCheck::BadChannel},
        {"tunnel id 255", 0x32, 255, 16384, HeaderCheck::Ok},
        {"login challenge of 32 bytes", 0x09, 0, 32, HeaderCheck::Ok},
        {"login challenge cut short", 0x09, 0, 31, HeaderCheck::BadLength},
        {"login proof of 64 bytes", 0x0A, 0, 64, HeaderCheck::Ok},
        {"login proof one over", 0x0A, 0, 65, HeaderCheck::BadLength},
        {"tunnel data too long", 0x32, 1, 16385, HeaderCheck::BadLength},
        {"login too short", 0x01, 0, 19, HeaderCheck::BadLength},
        {"hello with full auth", 0x10, 0, 8 + 256, HeaderCheck::Ok},
        {"hello with too much auth", 0x10, 0, 8 + 257, HeaderCheck::BadLength},
        {"unknown type 0", 0x00, 0, 0, HeaderCheck::UnknownType},
        {"unknown type 0xff", 0xff, 0, 0, HeaderCheck::UnknownType},
        {"unknown type between", 0x22, 0, 4, HeaderCheck::UnknownType},
    };
    // The case text is printed on a failure because all rows run in a single test.
    for (const auto &c : cases) {
        EXPECT_EQ(check(c.type, c.ch, c.len), c.want) << c.what;
    }
}

TEST(WireFrame, HeaderIsTypeChannelLittleEndianLength)
{
    // 0x0102 is 258 bytes, so the length field must read 0x02 and then 0x01, low byte first.
    const std::string f = encode_frame(FrameType::Reliable, 8, std::string(0x0102, 'x'));
    ASSERT_EQ(f.size(), 4u + 0x0102);
    EXPECT_EQ(static_cast<std::uint8_t>(f[0]), 0x20);
    EXPECT_EQ(static_cast<std::uint8_t>(f[1]), 8);
    EXPECT_EQ(static_cast<std::uint8_t>(f[2]), 0x02);
    EXPECT_EQ(static_cast<std::uint8_t>(f[3]), 0x01);
}

TEST(WireFrame, ControlPayloadsRoundTrip)
{
    // Each value sits at the edge of its field: a full 64-bit token, a 15-character address and
    // the largest port.
    const auto inv = decode_invite(encode_invite({0x1122334455667788ULL, "192.168.100.200", 65535}));
    ASSERT_TRUE(inv);
    EXPECT_EQ(inv->token, 0x1122334455667788ULL);
    EXPECT_EQ(inv->app_ip, "192.168.100.200");
    EXPECT_EQ(inv->app_port, 65535);

    const auto att = decode_attach(encode_attach({"ABCDEFGHIJ0123456789", 42}));
    ASSERT_TRUE(att);
    EXPECT_EQ(att->uid, "ABCDEFGHIJ0123456789");
    EXPECT_EQ(att->token, 42u);

    const auto w = decode_welcome(encode_welcome({7, kTunnelVersion}));
    ASSERT_TRUE(w);
    EXPECT_EQ(w->sid, 7);
    // A negative code survives as its two's-complement u32, the same way REFUSED codes travel.
    EXPECT_EQ(static_cast<std::int32_t>(*decode_u32(encode_u32(static_cast<std::uint32_t>(-888)))), -888);

    const auto h = decode_hello(encode_hello({kTunnelVersion, make_auth_data("user", "pass")}));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->version, kTunnelVersion);
    // The result is always two 64-byte fields, however short the inputs are.
    EXPECT_EQ(h->auth_data.size(), 128u);
}

TEST(WireFrame, MalformedPayloadsAreRejected)
{
    std::string hello = encode_hello({kTunnelVersion, "abcd"});
    hello[4] = 5; // claims 5 bytes of authentication data, carries 4
    EXPECT_FALSE(decode_hello(hello));
    EXPECT_FALSE(decode_hello("abc"));
    // 25 bytes is one short of the 8-byte token, 16-byte address and 2-byte port that an invite
    // holds, as the last test lays out.
    EXPECT_FALSE(decode_invite(std::string(25, '\0')));
    EXPECT_FALSE(decode_attach(std::string(29, '\0')));
    EXPECT_FALSE(decode_welcome(std::string(7, '\0')));
    // A payload of the wrong length is refused, here three bytes where a two-byte value is
    // expected.
    EXPECT_FALSE(decode_u16(std::string(3, '\0')));
}

TEST(WireFrame, AuthDataIsTwoZeroFilled64ByteFields)
{
    const std::string a = make_auth_data("hubtunnl", "Door.Phone 1");
    ASSERT_EQ(a.size(), 128u);
    EXPECT_STREQ(a.data(), "hubtunnl");
    EXPECT_STREQ(a.data() + 64, "Door.Phone 1");
    // Over-long values are cut so that each field stays terminated.
    const std::string cut = make_auth_data(std::string(100, 'u'), std::string(100, 'p'));
    EXPECT_EQ(std::string(cut.data()), std::string(63, 'u'));
    EXPECT_EQ(std::string(cut.data() + 64), std::string(63, 'p'));
}

TEST(WireFrame, UidIsTwentyCapitalLettersAndDigits)
{
    EXPECT_TRUE(valid_uid("ABCDEFGHIJ0123456789"));
    EXPECT_FALSE(valid_uid("ABCDEFGHIJ012345678"));
    EXPECT_FALSE(valid_uid("ABCDEFGHIJ01234567890"));
    EXPECT_FALSE(valid_uid("abcdefghij0123456789"));
    EXPECT_FALSE(valid_uid("ABCDEFGHIJ012345678-"));
    // The literal joins into 20 characters with a NUL as the 19th, so the length is right but the
    // content must still fail.
    EXPECT_FALSE(valid_uid(std::string_view("ABCDEFGHIJ01234567\0"
                                            "9",
                                            20)));
}

TEST(WireFrame, InviteAddressWithoutTerminatorIsCutToFifteenCharacters)
{
    // Eight 0x01 bytes make the token, and 16 nines fill the address field with no terminator.
    std::string payload(8, '\x01');
    payload += std::string(16, '9'); // no terminator in the field
    // The port is little-endian: 0x10, 0x27 reads as 0x2710, which is 10000.
    payload += "\x10\x27";
    const auto inv = decode_invite(payload);
    ASSERT_TRUE(inv);
    EXPECT_EQ(inv->app_ip, std::string(15, '9'));
    EXPECT_EQ(inv->app_port, 10000);
}
