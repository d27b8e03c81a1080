// Responses the gateway builds itself: the two Via forms, the closing of each
// kind, and requests that lack what a response needs.
#include <gtest/gtest.h>
#include <string>

#include "sip/auto_answer.h"

namespace {

// Every test request ends with these headers. Its Content-Length has one space while the expected
// closings have two, so a match shows that the response writes its own Content-Length instead of
// copying the request's.
const std::string kTail = "From: <sip:A1001001_3_250_1@10.10.0.1>;tag=77\r\n"
                          "To: <sip:GW42_1@10.10.0.20>\r\n"
                          "Call-ID: 1234@10.10.0.1\r\n"
                          "CSeq: 1 INVITE\r\n"
                          "Content-Length: 0\r\n\r\n";

std::string build(AutoAnswer kind, const std::string &req)
{
    char out[4096];
    int n = build_auto_answer(kind, req.c_str(), out, sizeof out);
    if (n < 0)
        return "<none>";
    EXPECT_EQ(static_cast<size_t>(n), std::string(out).size());
    return out;
}

} // namespace

TEST(AutoAnswer, ViaFormsAndClosings)
{
    // The headers the response copies from the request, in the request's order. CSeq goes into the
    // closing, and Max-Forwards is dropped.
    const std::string headers = "From: <sip:A1001001_3_250_1@10.10.0.1>;tag=77\r\n"
                                "To: <sip:GW42_1@10.10.0.20>\r\n"
                                "Call-ID: 1234@10.10.0.1\r\n";
    struct Case {
        AutoAnswer kind;
        std::string via;
        std::string expected_via;
        std::string status;
        std::string closing;
    };
    // The closing of 100 Trying and of the 200 OK to a CANCEL: the copied CSeq, then the gateway's
    // own Content-Length and the blank line. Busy puts an Allow line between the two.
    const std::string plain = "CSeq: 1 INVITE\r\nContent-Length:  0\r\n\r\n";
    const Case cases[] = {
        {AutoAnswer::Trying, "Via: SIP/2.0/UDP 192.168.1.20:5060;rport;branch=z9hG4bK1\r\n",
         "Via: SIP/2.0/UDP 192.168.1.20:5060;rport=5060;received=192.168.1.20;branch=z9hG4bK1\r\n",
         "SIP/2.0 100 Trying\r\n", plain},
        // Via lines that end in ";rport" get the values appended.
        {AutoAnswer::Cancel200ok, "Via: SIP/2.0/UDP 10.10.0.1:5062;branch=z9hG4bK-9;rport\r\n",
         "Via: SIP/2.0/UDP 10.10.0.1:5062;branch=z9hG4bK-9;rport=5062;received=10.10.0.1\r\n",
         "SIP/2.0 200 OK\r\n", plain},
        {AutoAnswer::Busy, "Via: SIP/2.0/UDP 10.10.0.1:5060;rport;branch=z9hG4bK-2;alias\r\n",
         "Via: SIP/2.0/UDP 10.10.0.1:5060;rport=5060;received=10.10.0.1;branch=z9hG4bK-2;alias\r\n",
         "SIP/2.0 486 Busy Here\r\n",
         "CSeq: 1 INVITE\r\nAllow: PRACK, INVITE, ACK, BYE, CANCEL, UPDATE, INFO, SUBSCRIBE, NOTIFY, REFER, "
         "MESSAGE, OPTIONS\r\nContent-Length:  0\r\n\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.via);
        std::string req =
            "INVITE sip:GW42_1@10.10.0.20:5061 SIP/2.0\r\n" + c.via + "Max-Forwards: 70\r\n" + kTail;
        EXPECT_EQ(build(c.kind, req), c.status + c.expected_via + headers + c.closing);
    }
}

TEST(AutoAnswer, HeadersAreTakenFromLineStartsAfterTheVia)
{
    // A Reply-To before To must not be taken for To, and a From above the
    // Via does not count.
    std::string req = "INVITE sip:x@10.10.0.20 SIP/2.0\r\n"
                      "From: <sip:early@10.10.0.9>\r\n"
                      "Via: SIP/2.0/UDP 10.10.0.1:5060;rport;branch=b1\r\n"
                      "Reply-To: <sip:other@10.10.0.9>\r\n" +
                      kTail;
    std::string out = build(AutoAnswer::Trying, req);
    // The search includes the preceding CRLF, so only a To at a line start satisfies it.
    EXPECT_NE(out.find("\r\nTo: <sip:GW42_1@10.10.0.20>\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Reply-To"), std::string::npos);
    EXPECT_EQ(out.find("early"), std::string::npos);
}

TEST(AutoAnswer, RequestsWithoutWhatTheResponseNeedsGetNone)
{
    const std::string via = "Via: SIP/2.0/UDP 10.10.0.1:5060;rport;branch=b1\r\n";
    auto without = [&](const std::string &header) {
        std::string tail = kTail;
        // Cuts from the header's start through its CRLF, so the length is the end-of-line index
        // plus 2 minus the start. "To: " matches only the To line here, since no other header of
        // kTail contains it.
        tail.erase(tail.find(header), tail.find("\r\n", tail.find(header)) + 2 - tail.find(header));
        return "INVITE sip:x@y SIP/2.0\r\n" + via + tail;
    };
    // Each request lacks one thing the response needs: a Via, a UDP transport, a port colon, a
    // branch, a line end after the Via or the CSeq, or one of the four copied headers. The empty
    // request is included too.
    const std::string cases[] = {
        "INVITE sip:x@y SIP/2.0\r\n" + kTail,                                               // no Via
        "INVITE sip:x@y SIP/2.0\r\nVia: SIP/2.0/TCP 10.10.0.1:5060;branch=b\r\n" + kTail,   // not UDP
        "INVITE sip:x@y SIP/2.0\r\nVia: SIP/2.0/UDP 10.10.0.1;branch=b\r\n" + kTail,        // no port colon
        "INVITE sip:x@y SIP/2.0\r\nVia: SIP/2.0/UDP 10.10.0.1:5060;received=x\r\n" + kTail, // no branch
        "INVITE sip:x@y SIP/2.0\r\nVia: SIP/2.0/UDP 10.10.0.1:5060;rport;branch=b", // truncated in the Via
        without("From: "),
        without("To: "),
        without("Call-ID: "),
        without("CSeq: "),
        "INVITE sip:x@y SIP/2.0\r\n" + via + "From: <sip:a@b>\r\nTo: <sip:c@d>\r\nCall-ID: 1\r\nCSeq: 1 INV",
        "",
    };
    for (const std::string &req : cases) {
        SCOPED_TRACE(req);
        EXPECT_EQ(build(AutoAnswer::Trying, req), "<none>");
    }
}

TEST(AutoAnswer, ResponseThatDoesNotFitIsRefused)
{
    std::string req = "INVITE sip:x@y SIP/2.0\r\nVia: SIP/2.0/UDP 10.10.0.1:5060;rport;branch=b1\r\n" + kTail;
    // Too small for the full Trying. out is left uninitialised, so the check below shows that a
    // refusal writes an empty text.
    char out[64];
    EXPECT_EQ(build_auto_answer(AutoAnswer::Trying, req.c_str(), out, sizeof out), -1);
    EXPECT_STREQ(out, "") << "a refused response leaves no partial text behind";
}
