// Gateway identity: device keys, the relay's registry, and relay logins that
// must prove the key. An impostor under a gateway's UID never takes its place.
#include "session_fixture.h"
#include "temp_dir.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace p2ptest;

namespace {

// Saves a freshly generated key at path and returns its public half, or an empty string when
// generation fails. Saving refuses an existing file, so callers remove the path first; if saving
// fails, the EXPECT has already failed the test, though the key is still returned.
std::string make_key(const std::string &path)
{
    std::string error;
    auto k = DeviceKey::generate();
    EXPECT_TRUE(k && k->save(path, error)) << error;
    return k ? k->public_key() : std::string();
}

} // namespace

TEST(P2pIdentity, Base64IsStrict)
{
    // Four bytes make one full group of three and one leftover byte, so the text is eight
    // characters ending in "==".
    EXPECT_EQ(base64_encode("\x01\x02\x03\xff"), "AQID/w==");
    EXPECT_EQ(base64_decode("AQID/w==").value_or("?"), std::string("\x01\x02\x03\xff"));
    // Each is rejected: no text, a length that is not a multiple of four, padding followed by
    // data, seven characters, three padding characters, a character outside the alphabet, and an
    // embedded space.
    for (const char *bad : {"", "AQI", "AQ=D", "AQID/w=", "A===", "AQ?D", "AQID /w=="}) {
        EXPECT_FALSE(base64_decode(bad)) << bad;
    }
}

TEST(P2pIdentity, RegistryLinesAreCheckedOneByOne)
{
    // Keys are 32 bytes; the 31-byte key further down is refused as short.
    const std::string key(32, '\x5a');
    const std::string key2(32, '\x07');
    const std::string good = registry_line(kUid, key);
    const std::string text = "# devices of the east building\n"
                             "\n" +
                             good + "   # hall gateway\r\n" +                           // note, CRLF
                             std::string(kUid) + "\ted25519\t" + base64_encode(key2) + "\n" + // second key: rotation
                             "abcdefghij0123456789 ed25519 " + base64_encode(key) + "\n" +  // UID not capitals
                             std::string(kOtherUid) + " rsa " + base64_encode(key) + "\n" +  // unknown type
                             std::string(kOtherUid) + " ed25519 " + base64_encode(std::string(31, 'x')) +
                             "\n" +                                    // short key
                             std::string(kOtherUid) + " ed25519\n" +   // no key
                             std::string(kOtherUid) + " ed25519 ***"; // not base64, no final newline
    // Of the nine lines, the comment and the blank are skipped, the third and fourth are kept, and
    // the five after them are errors. A trailing note, a CR before the newline and tabs as
    // separators do not spoil a line.
    const ParsedRegistry r = parse_registry(text);
    ASSERT_EQ(r.keys.size(), 2u);
    // Both keys sit under kUid in file order: the third line's key first, then the fourth's
    // rotation key.
    auto [lo, hi] = r.keys.equal_range(kUid);
    ASSERT_EQ(std::distance(lo, hi), 2);
    EXPECT_EQ(lo->second, key);
    EXPECT_EQ(std::next(lo)->second, key2);
    ASSERT_EQ(r.errors.size(), 5u);
    EXPECT_EQ(r.errors[0].rfind("line 5: ", 0), 0u) << r.errors[0];
    EXPECT_EQ(r.errors[4].rfind("line 9: ", 0), 0u) << r.errors[4];
}

TEST(P2pIdentity, KeyFileIsOwnerOnlyNeverOverwrittenAndSignsForItsUidAndChallengeOnly)
{
    TempDir dir;
    const std::string path = dir.path + "/p2psvc.key";
    const std::string pub = make_key(path);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file-type bits and leaves the permission bits alone, which must be read
    // and write for the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::string error;
    auto again = DeviceKey::generate();
    // This second key is not saved; it serves below as the foreign key that must not verify the
    // signature.
    EXPECT_FALSE(again->save(path, error)) << "an existing key is never replaced";
    auto key = DeviceKey::load(path, error);
    ASSERT_TRUE(key) << error;
    EXPECT_EQ(key->public_key(), pub);

    const std::string challenge(kChallengeSize, '\x11');
    // The signature covers both the UID and the challenge, so changing either one, the key, or the
    // signature's length makes verification fail.
    const std::string sig = key->sign(login_proof_message(kUid, challenge));
    ASSERT_EQ(sig.size(), kSignatureSize);
    EXPECT_TRUE(verify_signature(pub, login_proof_message(kUid, challenge), sig));
    EXPECT_FALSE(verify_signature(pub, login_proof_message(kOtherUid, challenge), sig)) << "other UID";
    EXPECT_FALSE(verify_signature(pub, login_proof_message(kUid, std::string(kChallengeSize, '\x12')), sig))
        << "other challenge";
    EXPECT_FALSE(verify_signature(again->public_key(), login_proof_message(kUid, challenge), sig)) << "other key";
    EXPECT_FALSE(verify_signature(pub, login_proof_message(kUid, challenge), sig.substr(1))) << "cut signature";

    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before load reads it.
    std::ofstream(dir.path + "/junk") << "not a key\n";
    EXPECT_FALSE(DeviceKey::load(dir.path + "/junk", error));
    EXPECT_FALSE(DeviceKey::load(dir.path + "/missing", error));
}

namespace {

// Every test here starts with one shared relay and a real gateway logged in under kUid, and
// impostors are measured against that gateway.
class P2pIdentityConcurrency : public ::testing::Test {
protected:
    void SetUp() override
    {
        // ASSERT in SetUp ends the test before its body runs if the relay could not listen.
        ASSERT_TRUE(relay.listening);
        gw = std::make_unique<TestGateway>(relay.port());
        ASSERT_EQ(gw->init(), kOk);
        ASSERT_EQ(gw->svc.start(kUid), kOk);
    }

    // The real gateway still holds its UID: an app reaches it through the relay.
    void expect_real_gateway_serves()
    {
        // One gateway in the relay's count shows that no impostor was added beside the real one or
        // put in its place.
        EXPECT_TRUE(gw->svc.logged_in());
        EXPECT_EQ(relay.stats().gateways, 1u);
        AppClient app;
        const auto r = app.connect_relay("127.0.0.1", relay.port(), kUid, app_options());
        ASSERT_EQ(r.status, AppClient::Status::Connected) << r.text;
        app.channel_on(8);
        ASSERT_EQ(gw->svc.channel_on(r.sid, 8), kOk);
        ASSERT_EQ(gw->svc.write(r.sid, "ring", 4, 8, true), kOk);
        const auto p = app.receive_on(8, 5000);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->data, "ring");
    }

    // Members are destroyed in reverse order, so gw goes before relay and dir goes first.
    RelayHost relay;
    std::unique_ptr<TestGateway> gw;
    TempDir dir;
};

// Reads frames until one that is not a PING.
Frame next_frame(const UniqueFd &fd)
{
    // Keep-alive PINGs can arrive between any two frames and are skipped. On a timeout or error
    // the loop ends as well and f is returned as it stands, so the caller's type check fails.
    Frame f;
    while (read_frame(fd.get(), f, 5000) == ReadStatus::Ok && f.header.type == FrameType::Ping) {
    }
    return f;
}

} // namespace

TEST_F(P2pIdentityConcurrency, ImpostorsAreRefusedAndTheRealGatewayKeepsItsLogin)
{
    struct Case {
        const char *what;
        bool own_key; // a key of its own (not registered) or none at all
        const char *uid;
    };
    const Case cases[] = {
        {"another key under the gateway's UID", true, kUid},
        {"no key under the gateway's UID", false, kUid},
        {"a key under a UID that is not registered", true, "UNREGISTERED00000001"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TestGateway impostor(relay.port());
        impostor.settings.key_file = dir.path + "/impostor.key";
        // A key left by an earlier case would make save fail and would give the keyless case a
        // key.
        std::filesystem::remove(impostor.settings.key_file);
        if (c.own_key) {
            make_key(impostor.settings.key_file);
        }
        impostor.settings.lan_port = 0;
        ASSERT_EQ(impostor.init(), kOk);
        EXPECT_EQ(impostor.svc.start(c.uid), kBadUid);
        EXPECT_FALSE(impostor.svc.logged_in());
        expect_real_gateway_serves();
    }
    // Of the three cases, only the two that hold a key send a login to the relay.
    EXPECT_EQ(relay.stats().logins_refused, 2u) << "the keyless impostor never reaches the relay";
}

TEST_F(P2pIdentityConcurrency, HandMadeLoginsThatDoNotProveTheKeyAreRefused)
{
    // A signature made for another challenge (say, one seen earlier) or
    // garbage, or a frame other than the proof: refused, and the real
    // gateway is untouched.
    std::string error;
    const auto key = DeviceKey::load(test_identity().key, error);
    ASSERT_TRUE(key) << error;
    struct Case {
        const char *what;
        // Builds the reply to the relay's LOGIN_CHALLENGE from the challenge bytes it received.
        std::function<std::string(const std::string &challenge)> answer;
        FrameType want;
    };
    const Case cases[] = {
        {"signature of an old challenge",
         [&](const std::string &) {
             return encode_frame(FrameType::LoginProof, 0,
                                 key->sign(login_proof_message(kUid, std::string(kChallengeSize, '\0'))));
         },
         FrameType::LoginRefused},
        {"signature for another UID",
         [&](const std::string &ch) {
             return encode_frame(FrameType::LoginProof, 0, key->sign(login_proof_message(kOtherUid, ch)));
         },
         FrameType::LoginRefused},
        {"garbage", [](const std::string &) { return encode_frame(FrameType::LoginProof, 0, std::string(64, 'x')); },
         FrameType::LoginRefused},
        {"a second LOGIN instead of the proof",
         [](const std::string &) { return encode_frame(FrameType::Login, 0, kUid); }, FrameType{}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        UniqueFd fd = raw_connect(relay.port());
        ASSERT_TRUE(raw_send(fd, encode_frame(FrameType::Login, 0, kUid)));
        const Frame challenge = next_frame(fd);
        ASSERT_EQ(challenge.header.type, FrameType::LoginChallenge);
        ASSERT_EQ(challenge.payload.size(), kChallengeSize);
        // The relay sends LOGIN_REFUSED with a fixed reason and then closes the connection, and
        // the gateway logged in under the same UID stays served.
        ASSERT_TRUE(raw_send(fd, c.answer(challenge.payload)));
        if (c.want == FrameType::LoginRefused) {
            const Frame reply = next_frame(fd);
            EXPECT_EQ(reply.header.type, FrameType::LoginRefused);
            EXPECT_EQ(reply.payload, "signature does not match the registered key");
        }
        EXPECT_TRUE(closed_by_peer(fd));
        expect_real_gateway_serves();
    }

    // The right answer to a fresh challenge takes the UID over: it is the
    // gateway itself, come back on a new connection.
    UniqueFd fd = raw_connect(relay.port());
    raw_send(fd, encode_frame(FrameType::Login, 0, kUid));
    const Frame challenge = next_frame(fd);
    // A signature over the UID and this connection's own challenge is what earns LOGIN_OK.
    raw_send(fd, encode_frame(FrameType::LoginProof, 0, key->sign(login_proof_message(kUid, challenge.payload))));
    EXPECT_EQ(next_frame(fd).header.type, FrameType::LoginOk);
    // The lambda runs at once, so the second connection closes when it returns, after its
    // challenge has been read.
    const Frame c2 = [&] {
        UniqueFd other = raw_connect(relay.port());
        raw_send(other, encode_frame(FrameType::Login, 0, kUid));
        return next_frame(other);
    }();
    EXPECT_NE(c2.payload, challenge.payload) << "every login gets a fresh challenge";
}

TEST_F(P2pIdentityConcurrency, RegistryChangesRotateAndRevokeKeys)
{
    // A relay of its own on a registry this test edits.
    const std::string registry = dir.path + "/devices";
    std::string error;
    // At first the registry lists old_key under kOtherUid only, so kUid is not registered at all.
    const std::string old_key = DeviceKey::load(test_identity().key, error)->public_key();
    const std::string new_path = dir.path + "/new.key";
    const std::string new_key = make_key(new_path);
    std::ofstream(registry) << registry_line(kOtherUid, old_key) << "\n";
    RelayServer::Options o = test_relay_options();
    o.registry_path = registry;
    o.tick = std::chrono::milliseconds(50);
    EventLoop loop;
    RelayServer own(loop.base(), o);
    ASSERT_TRUE(own.listen());
    loop.start();
    // The relay runs on the event loop's thread, so its stats are read there through post, and
    // this thread waits on the promise.
    auto stats = [&] {
        std::promise<RelayServer::Stats> p;
        loop.post([&] { p.set_value(own.stats()); });
        return p.get_future().get();
    };
    // Polls every 20 ms for up to 200 rounds, about four seconds, and returns the last count so
    // that a failed check shows the real number.
    auto wait_gateways = [&](std::size_t n) {
        for (int i = 0; i < 200 && stats().gateways != n; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return stats().gateways;
    };
    // Rewritten under another name and renamed, as an operator's tools do.
    auto rewrite = [&](const std::string &text) {
        std::ofstream(registry + ".new") << text;
        std::filesystem::rename(registry + ".new", registry);
    };

    TestGateway rotating(own.port());
    rotating.settings.key_file = new_path;
    rotating.settings.lan_port = 0;
    ASSERT_EQ(rotating.init(), kOk);
    // The gateway only carries new_key, which is not listed under kUid yet.
    EXPECT_EQ(rotating.svc.start(kUid), kBadUid) << "not registered yet";

    // Rotation: both keys listed while the gateway changes over.
    rewrite(registry_line(kUid, old_key) + "\n" + registry_line(kUid, new_key) + "\n" +
            registry_line(kOtherUid, old_key) + "\n");
    // Start is called again at once on the same gateway without waiting, and the updated registry
    // already applies.
    EXPECT_EQ(rotating.svc.start(kUid), kOk) << "the registry is read again on change";
    TestGateway other(own.port());
    other.settings.lan_port = 0;
    ASSERT_EQ(other.init(), kOk);
    ASSERT_EQ(other.svc.start(kOtherUid), kOk);
    // The two logins are rotating under kUid with new_key and other under kOtherUid.
    EXPECT_EQ(wait_gateways(2), 2u);

    // Revocation: the new key of kUid goes; its login is dropped, the other stays.
    rewrite(registry_line(kUid, old_key) + "\n" + registry_line(kOtherUid, old_key) + "\n");
    // The count dropping to one shows that the revoked key's login was ended. Connecting to
    // kOtherUid then shows that its gateway kept its login.
    EXPECT_EQ(wait_gateways(1), 1u);
    AppClient app;
    EXPECT_EQ(app.connect_relay("127.0.0.1", own.port(), kOtherUid, app_options()).status, AppClient::Status::Connected);
    app.close();
    loop.stop();
}

TEST_F(P2pIdentityConcurrency, TunnelsReachOnlyTheSessionsRtspPorts)
{
    TestGateway strict(relay.port());
    strict.svc.set_tunnel_rule(&GatewayService::rtsp_ports_of_session);
    ASSERT_EQ(strict.init(), kOk);
    ASSERT_EQ(strict.svc.start(kOtherUid), kOk); // opens the LAN listener
    UniqueFd fd = raw_connect(strict.settings.lan_port);
    // Plain LAN hello with the tunnel credentials; the WELCOME carries the session id that decides
    // which ports are allowed.
    const Frame w = raw_hello(fd, make_auth_data(kTunnelUser, kTunnelPassword));
    ASSERT_EQ(w.header.type, FrameType::Welcome);
    const int sid = decode_welcome(w.payload)->sid;

    // Nothing listens on the session's own ports here, so an allowed tunnel
    // ends with "connection failed" rather than "not allowed".
    struct Case {
        const char *what;
        int port;
        TunnelCloseReason want;
    };
    // The allowed ports are offsets from the session id. With sid 3 they are 54787 and 54819; sid
    // + 1 gives 54788 and 54820, which are refused.
    const Case cases[] = {
        {"RTSP request port of the session", 54784 + sid, TunnelCloseReason::ConnectFailed},
        {"RTSP A/V port of the session", 54816 + sid, TunnelCloseReason::ConnectFailed},
        {"RTSP request port of another SID", 54784 + sid + 1, TunnelCloseReason::PortNotAllowed},
        {"RTSP A/V port of another SID", 54816 + sid + 1, TunnelCloseReason::PortNotAllowed},
        {"any other loopback service", strict.settings.lan_port, TunnelCloseReason::PortNotAllowed},
        {"port 0", 0, TunnelCloseReason::PortNotAllowed},
    };
    // Each case opens its tunnel under a new id starting at 1, so every TUNNEL_CLOSE can be
    // matched to its request by channel.
    std::uint8_t id = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ++id;
        // TUNNEL_OPEN carries the port as 16 bits; the close reason comes back as 32 bits, with 0
        // used when it cannot be decoded.
        raw_send(fd, encode_frame(FrameType::TunnelOpen, id, encode_u16(static_cast<std::uint16_t>(c.port))));
        const Frame f = next_frame(fd);
        ASSERT_EQ(f.header.type, FrameType::TunnelClose);
        EXPECT_EQ(f.header.channel, id);
        EXPECT_EQ(decode_u32(f.payload).value_or(0), static_cast<std::uint32_t>(c.want));
    }
}

TEST_F(P2pIdentityConcurrency, KeyFileReadableByOthersIsNotUsed)
{
    const std::string loose = dir.path + "/loose.key";
    // A copy, so the shared identity file keeps its own permissions.
    std::filesystem::copy_file(test_identity().key, loose);
    std::filesystem::permissions(loose, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                            std::filesystem::perms::group_read |
                                            std::filesystem::perms::others_read);
    TestGateway g(relay.port());
    g.settings.key_file = loose;
    g.settings.lan_port = 0;
    ASSERT_EQ(g.init(), kOk);
    EXPECT_EQ(g.svc.start(kOtherUid), kBadUid);
    // The refusal happens in the gateway itself: the relay counted no refused login.
    EXPECT_EQ(relay.stats().logins_refused, 0u) << "the gateway does not offer a key it cannot trust";

    // Start may be retried on the same gateway after kBadUid, and with mode 0600 the same key is
    // accepted.
    std::filesystem::permissions(loose, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(g.svc.start(kOtherUid), kOk) << "the same key, owner-only again";
}
