// Result codes of the gateway-side operations that need no app: calls before
// initialisation, bad arguments, SIDs without a session, login failures.
#include "session_fixture.h"

#include "p2psvc/p2p_service.h"

using namespace p2ptest;

TEST(P2pResultCodes, BeforeInitialisation)
{
    // Before initialize, read and write (reliable or not) report kNotInitialised, while start and
    // disconnect report kServerNotRunning instead.
    GatewayService svc;
    char buf[16];
    EXPECT_EQ(svc.read(0, buf, sizeof buf, 0, 3), kNotInitialised);
    EXPECT_EQ(svc.write(0, buf, 4, 3, false), kNotInitialised);
    EXPECT_EQ(svc.write(0, buf, 4, 3, true), kNotInitialised);
    EXPECT_EQ(svc.start("ABCDEFGHIJ0123456789"), kServerNotRunning);
    EXPECT_EQ(svc.disconnect(0), kServerNotRunning);
}

TEST(P2pResultCodes, WithoutSessions)
{
    // free_port closes its probe socket before returning, so nothing listens on the relay port and
    // login cannot succeed.
    TestGateway gw(free_port()); // nothing listens on the relay port
    gw.settings.lan_port = 0;
    ASSERT_EQ(gw.init(), kOk);
    EXPECT_EQ(gw.svc.initialize(20, gw.settings), kAlreadyInitialised);

    // The UID is checked before any relay contact: null and lowercase UIDs give kBadUid, while a
    // well-formed one reaches the unreachable relay.
    EXPECT_EQ(gw.svc.start(nullptr), kBadUid);
    EXPECT_EQ(gw.svc.start("abcdefghij0123456789"), kBadUid);
    EXPECT_EQ(gw.svc.start(kUid), kNoInternet);
    EXPECT_FALSE(gw.svc.logged_in());

    const std::string big(1389, 'x');
    struct WriteCase {
        int len;
        bool reliable;
        int want;
    };
    // Length is checked before the SID: 1388 is the unreliable limit and 1384 the reliable one, a
    // negative length counts as too large, and only lengths within the limit reach the missing
    // session.
    for (const WriteCase c : {WriteCase{1389, false, kTooLarge}, WriteCase{1385, true, kReliableTooLarge},
                              WriteCase{-1, false, kTooLarge}, WriteCase{1388, false, kInvalidSession},
                              WriteCase{1384, true, kInvalidSession}}) {
        EXPECT_EQ(gw.svc.write(0, big.data(), c.len, 8, c.reliable), c.want) << c.len << " " << c.reliable;
    }
    char buf[16];
    // Read treats SID 8 as an invalid session, whereas disconnect and set_buf_size below reject it
    // as out of range.
    EXPECT_EQ(gw.svc.read(0, buf, sizeof buf, 0, 3), kInvalidSession);
    EXPECT_EQ(gw.svc.read(8, buf, sizeof buf, 0, 3), kInvalidSession);
    EXPECT_EQ(gw.svc.channel_on(0, 3), kChannelOff);
    EXPECT_EQ(gw.svc.channel_off(0, 3), kChannelOff);
    IOTCSessionCheckInfo rec{};
    EXPECT_EQ(gw.svc.session_check(0, &rec), kInvalidSession);

    // Both calls reject SID -1 or 8 and a zero size before looking up a session.
    EXPECT_EQ(gw.svc.disconnect(-1), kBadSidOrSize);
    EXPECT_EQ(gw.svc.disconnect(8), kBadSidOrSize);
    EXPECT_EQ(gw.svc.disconnect(0), kNoSuchSession);
    EXPECT_EQ(gw.svc.set_buf_size(8, 1000), kBadSidOrSize);
    EXPECT_EQ(gw.svc.set_buf_size(0, 0), kBadSidOrSize);
    EXPECT_EQ(gw.svc.set_buf_size(0, 5120000), kNoSuchSession);
}

TEST(P2pResultCodes, LoginSucceedsOnceTheRelayIsUp)
{
    // Gateway and relay share a port picked in advance, so login fails first and then succeeds
    // without reinitialising once the relay listens.
    const std::uint16_t port = free_port();
    TestGateway gw(port);
    ASSERT_EQ(gw.init(), kOk);
    EXPECT_EQ(gw.svc.start(kUid), kNoInternet);

    const RelayServer::Options o = test_relay_options(port);
    EventLoop loop;
    RelayServer relay(loop.base(), o);
    ASSERT_TRUE(relay.listen());
    loop.start();
    EXPECT_EQ(gw.svc.start(kUid), kOk);
    EXPECT_TRUE(gw.svc.logged_in());
    EXPECT_EQ(gw.svc.start(kUid), kOk) << "a second call while logged in";
    loop.stop();
}

TEST(P2pResultCodes, GlobalOperationsVersions)
{
    // Both version queries must return the same packed value.
    EXPECT_EQ(P2PTunnel_Version(), 0x03010513u);
    EXPECT_EQ(RDT_GetRDTApiVer(), 0x03010513u);
}
