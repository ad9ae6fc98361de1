// The read side shared by the transports' Tolm sessions: byte fixtures fed
// in the pieces a socket may deliver them in, and what reaches the session.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "transport/tolm_session_framer.h"

namespace {

// The header is 6 bytes, type then payload length, both high byte first. PING has a 17-byte
// payload and so is 23 bytes long, the number that the traces below show as kept.
std::string msg(uint16_t type, const std::string &payload)
{
    std::string m;
    m.push_back((char)(type >> 8));
    m.push_back((char)(type & 0xff));
    const uint32_t n = (uint32_t)payload.size();
    m.push_back((char)(n >> 24));
    m.push_back((char)(n >> 16));
    m.push_back((char)(n >> 8));
    m.push_back((char)n);
    return m + payload;
}

// A header alone that announces `n` payload bytes.
std::string header(uint16_t type, uint32_t n)
{
    // Starts from a valid empty message and overwrites only the length bytes, so a huge length can
    // be tested without building its payload.
    std::string h = msg(type, "");
    h[2] = (char)(n >> 24);
    h[3] = (char)(n >> 16);
    h[4] = (char)(n >> 8);
    h[5] = (char)n;
    return h;
}

// The on_handshake check compares against these exact bytes, so a case that expects an H in its
// trace has to send this handshake.
const std::string HS = msg(TOLM_MESSAGE_TYPE_HANDSHAKE_REQ, "{\"mode\":\"live\",\"role\":1}");
const std::string PING = msg(TOLM_MESSAGE_TYPE_HEARTBEAT_PING, "{\"heart_beat\":30}");
const std::string FRAME = msg(TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME, std::string(3000, 'f'));
// Under typed_policy this type is a fault; under json_policy, which sets no filter, it reaches the
// session like other messages.
const std::string ODD = msg(0x7f7f, "?");

bool known_types_only(uint16_t t) { return t != 0x7f7f; }

// Records what the framer hands it, as a trace such as "H O M0401".
class Recorder : public TolmFramedSession {
public:
    explicit Recorder(TolmSessionFramer &f) : framer(f) {}

    TolmHandshakeOutcome on_handshake(const char *m, int len, const TolmMessageHeader &hdr) override
    {
        EXPECT_EQ(len, TOLM_HEADER_SIZE + (int)hdr.nPayloadLength);
        // Comparing the content as well as the length catches a handshake put together wrongly
        // from several reads, or one with following bytes attached.
        EXPECT_EQ(std::string(m, (size_t)len), HS);
        trace += " H";
        return outcome;
    }
    // The number after O is how many bytes the framer holds at this moment: HS and PING in one
    // read give O23, HS alone gives O0.
    int hand_over() override
    {
        // Whatever came behind the handshake is kept before the session
        // leaves this thread.
        trace += " O" + std::to_string(framer.buffered());
        return 0;
    }
    // Records the kept bytes as hand_over() does, but for a session that has to wait for admit()
    // before its messages are delivered.
    int park() override
    {
        trace += " P" + std::to_string(framer.buffered());
        return 0;
    }
    int on_session_message(const char *m, int len, const TolmMessageHeader &hdr) override
    {
        EXPECT_EQ(len, TOLM_HEADER_SIZE + (int)hdr.nPayloadLength);
        EXPECT_EQ((uint16_t)(((uint8_t)m[0] << 8) | (uint8_t)m[1]), hdr.nMsgType);
        char t[16];
        snprintf(t, sizeof(t), " M%04x", hdr.nMsgType);
        trace += t;
        // The trace is written first, so the message that closes the session is still recorded and
        // the ones behind it must be missing. The default 0 matches no type used in the cases.
        if (hdr.nMsgType == close_on) open = false;
        // The odd value -7 shows that feed() passes on the session's own code and not a general
        // -1.
        if (hdr.nMsgType == fail_on) return -7;
        return 0;
    }
    // Lengths over a limit leave no F entry in the expected traces; those cases are recognised by
    // the -1 result alone.
    void on_framing_fault(TolmFramingFault fault, const TolmMessageHeader &) override
    {
        trace += fault == TolmFramingFault::not_a_handshake   ? " Fnot"
                 : fault == TolmFramingFault::second_handshake ? " Fsecond"
                                                               : " Ftype";
    }
    bool framing_open() const override { return open; }
    int framing_log_handle() const override { return 0; }
    int framing_fd() const override { return 42; }

    TolmSessionFramer &framer;
    TolmHandshakeOutcome outcome = TolmHandshakeOutcome::admitted;
    uint16_t close_on = 0;
    uint16_t fail_on = 0;
    bool open = true;
    std::string trace;
};

// One step: bytes read (each piece one feed), or the worker's resume, or an
// admission from outside (a parked session's token arriving).
struct Step {
    enum Kind { read, resume, admit } kind = read;
    std::string bytes;
    // With a size set, the bytes are cut into reads of that many, the last one possibly shorter:
    // HS with piece 1 becomes 30 feeds.
    size_t piece = 0;   // 0: the bytes in one read
    // Compared once per read or resume step, after its last feed; an admit step has no result to
    // compare.
    int want = 0;       // result of the (last) feed
};

Step rd(const std::string &b, int want = 0, size_t piece = 0) { return Step{Step::read, b, piece, want}; }
Step resume(int want = 0) { return Step{Step::resume, "", 0, want}; }
Step admit() { return Step{Step::admit, "", 0, 0}; }

// One row of the table. The phase and the kept byte count are those after the last step, also when
// that step fails. The two types at the end have defaults, so only rows about closing or failing
// set them.
struct Case {
    const char *name;
    TolmFramingPolicy policy;
    TolmHandshakeOutcome outcome;
    std::vector<Step> steps;
    const char *trace;
    TolmSessionFramer::Phase phase;
    size_t buffered;
    uint16_t close_on = 0;
    uint16_t fail_on = 0;
};

TolmFramingPolicy json_policy()
{
    TolmFramingPolicy p;
    p.handshake_max_payload = TOLM_MAX_JSON_PAYLOAD_LEN;
    p.max_payload = TOLM_MAX_PAYLOAD_LEN;
    // Room for one message of the longest payload plus 512000 bytes more, so the large message
    // cases are not stopped by this bound.
    p.max_buffered = TOLM_HEADER_SIZE + TOLM_MAX_PAYLOAD_LEN + 512000;
    return p;
}

// Raises both payload limits to 1 MiB and adds the type filter; the bound on kept bytes stays the
// one from json_policy.
TolmFramingPolicy typed_policy()
{
    TolmFramingPolicy p = json_policy();
    p.handshake_max_payload = 1048576;
    p.max_payload = 1048576;
    p.accept_type = known_types_only;
    return p;
}

// Leaves the payload limits alone, so a 3000-byte frame is acceptable by its header and only the
// 200-byte bound on kept bytes can stop it.
TolmFramingPolicy small_policy()
{
    TolmFramingPolicy p = json_policy();
    p.max_buffered = 200;
    return p;
}

using Phase = TolmSessionFramer::Phase;
constexpr auto ADMIT = TolmHandshakeOutcome::admitted;

// Built on the first call, after the message constants above are constructed.
const std::vector<Case> &cases()
{
    // Each expected trace starts with a space because every entry adds its own. The HTTP line
    // shows the length being checked before the type: its bytes 2 to 5, "T / ", read as a length
    // of about 1.4 billion, and the trace has no Fnot, unlike the short message of type 0x1234. In
    // the bound case 150 bytes are kept, 51 more would make 201 against a limit of 200, so the
    // feed fails and the count stays 150.
    static const std::vector<Case> c = {
        {"handshake one byte at a time", json_policy(), ADMIT, {rd(HS, 0, 1)}, " H O0", Phase::running, 0},
        {"handshake and a ping in one read: the ping waits for the worker",
         json_policy(),
         ADMIT,
         {rd(HS + PING), resume()},
         " H O23 M0401",
         Phase::running,
         0},
        {"handshake with half a frame behind it, the rest on the worker",
         json_policy(),
         ADMIT,
         {rd(HS + FRAME.substr(0, 100)), rd(FRAME.substr(100))},
         " H O100 M0102",
         Phase::running,
         0},
        {"two messages in one read",
         json_policy(),
         ADMIT,
         {rd(HS), rd(PING + FRAME)},
         " H O0 M0401 M0102",
         Phase::running,
         0},
        {"messages split inside the header and the payload",
         json_policy(),
         ADMIT,
         {rd(HS), rd(FRAME + PING + FRAME, 0, 7)},
         " H O0 M0102 M0401 M0102",
         Phase::running,
         0},
        {"a message completed by the next read, with another one behind",
         json_policy(),
         ADMIT,
         {rd(HS), rd(FRAME.substr(0, 3)), rd(FRAME.substr(3) + PING.substr(0, 10)), rd(PING.substr(10))},
         " H O0 M0102 M0401",
         Phase::running,
         0},
        {"a control message before the handshake", json_policy(), ADMIT, {rd(PING + HS, -1)}, " Fnot",
         Phase::handshake, 0},
        {"garbage that reads as a short message of another type", json_policy(), ADMIT,
         {rd(std::string("\x12\x34\x00\x00\x00\x01z", 7), -1)}, " Fnot", Phase::handshake, 0},
        {"garbage with an absurd length", json_policy(), ADMIT, {rd("GET / HTTP/1.1\r\n", -1)}, "", Phase::handshake,
         0},
        {"a handshake longer than a JSON payload is refused on its header", json_policy(), ADMIT,
         {rd(header(TOLM_MESSAGE_TYPE_HANDSHAKE_REQ, TOLM_MAX_JSON_PAYLOAD_LEN + 1), -1)}, "", Phase::handshake, 0},
        {"an oversized message after the handshake is refused on its header", json_policy(), ADMIT,
         {rd(HS), rd(header(TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME, TOLM_MAX_PAYLOAD_LEN + 1), -1)}, " H O0",
         Phase::running, 0},
        {"the longest message is taken", typed_policy(), ADMIT,
         {rd(HS), rd(msg(TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME, std::string(1048576, 'x')), 0, 512000)}, " H O0 M0102",
         Phase::running, 0},
        {"a second handshake ends the session", json_policy(), ADMIT, {rd(HS), rd(PING + HS + PING, -1)},
         " H O0 M0401 Fsecond", Phase::running, 0},
        {"a refused session is not read any more",
         json_policy(),
         TolmHandshakeOutcome::refused,
         {rd(HS + PING), rd(PING + HS), rd("garbage")},
         " H",
         Phase::refused,
         0},
        {"a failed handshake closes", json_policy(), TolmHandshakeOutcome::failed, {rd(HS + PING, -1)}, " H",
         Phase::handshake, 0},
        {"a parked session keeps what follows until its token arrives",
         json_policy(),
         TolmHandshakeOutcome::parked,
         {rd(HS + PING), rd(FRAME), admit(), resume()},
         " H P23 M0401 M0102",
         Phase::running,
         0},
        {"types the policy does not take close on their header", typed_policy(), ADMIT,
         {rd(HS), rd(PING + ODD.substr(0, 6), -1)}, " H O0 M0401 Ftype", Phase::running, 0},
        {"types a session skips itself reach it", json_policy(), ADMIT, {rd(HS), rd(ODD + PING)},
         " H O0 M7f7f M0401", Phase::running, 0},
        {"the bound on bytes kept", small_policy(), ADMIT,
         {rd(HS), rd(FRAME.substr(0, 150)), rd(FRAME.substr(150, 51), -1)}, " H O0", Phase::running, 150},
        {"a tail longer than the bound is not kept", small_policy(), ADMIT, {rd(HS), rd(FRAME.substr(0, 201), -1)},
         " H O0", Phase::running, 0},
        {"a session that closes itself stops the loop",
         json_policy(),
         ADMIT,
         {rd(HS), rd(PING + FRAME + PING)},
         " H O0 M0401 M0102",
         Phase::running,
         0,
         TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME},
        {"a failing message returns the session's code",
         json_policy(),
         ADMIT,
         {rd(HS), rd(PING + FRAME + PING, -7)},
         " H O0 M0401 M0102",
         Phase::running,
         0,
         0,
         TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME},
        {"a resume with nothing kept does nothing", json_policy(), ADMIT, {rd(HS), resume(), rd(PING)},
         " H O0 M0401", Phase::running, 0},
    };
    return c;
}

// The parameter is an index into cases(), which keeps the generated test names to plain numbers;
// the SCOPED_TRACE in the test adds the readable name to failures.
class FramerTable : public ::testing::TestWithParam<size_t> {};

TEST_P(FramerTable, DeliversWholeMessagesInOrder)
{
    const Case &c = cases()[GetParam()];
    SCOPED_TRACE(c.name);
    TolmSessionFramer framer(c.policy);
    Recorder s(framer);
    s.outcome = c.outcome;
    s.close_on = c.close_on;
    s.fail_on = c.fail_on;
    int last = 0;
    for (const Step &st : c.steps) {
        if (st.kind == Step::admit) {
            // Nothing is compared here; the resume step that follows in the case makes the feed
            // that delivers what was kept.
            framer.admit();
            continue;
        }
        if (st.kind == Step::resume) {
            // A null pointer with length 0 brings no new bytes and asks the framer to go on with
            // those it already holds.
            last = framer.feed(s, nullptr, 0);
            EXPECT_EQ(last, st.want);
            continue;
        }
        // An empty byte string would give a piece of 0, but then the loop below does not run at
        // all.
        const size_t piece = st.piece ? st.piece : st.bytes.size();
        for (size_t pos = 0; pos < st.bytes.size(); pos += piece) {
            // Each read from its own buffer, as the socket's read area is
            // reused behind it.
            std::vector<char> chunk(st.bytes.begin() + (long)pos,
                                    st.bytes.begin() + (long)std::min(st.bytes.size(), pos + piece));
            last = framer.feed(s, chunk.data(), (int)chunk.size());
            // Stops at the first nonzero result, so that a later read cannot overwrite the code
            // that is compared with the expected one.
            if (last != 0) break;
        }
        EXPECT_EQ(last, st.want);
        // A negative result ends the session, so the remaining steps are skipped, while the trace,
        // phase and count are still checked.
        if (last < 0) break;
    }
    EXPECT_EQ(s.trace, c.trace);
    // Compared as integers, so a mismatch prints readable numbers.
    EXPECT_EQ((int)framer.phase(), (int)c.phase);
    EXPECT_EQ(framer.buffered(), c.buffered);
}

// The range excludes its end, so it runs from 0 to the last row, and a new row in cases() is
// picked up without a change here.
INSTANTIATE_TEST_SUITE_P(Fixtures, FramerTable, ::testing::Range((size_t)0, cases().size()));

TEST(Framer, RefusesBadArguments)
{
    TolmSessionFramer framer(json_policy());
    Recorder s(framer);
    // A null pointer is refused only when it comes with a length; with 0 it is the normal resume
    // and returns 0. The empty trace at the end shows that the refused calls handed nothing to the
    // session, even though HS itself is a valid handshake.
    EXPECT_LT(framer.feed(s, nullptr, 5), 0);
    EXPECT_LT(framer.feed(s, HS.data(), -1), 0);
    EXPECT_EQ(framer.feed(s, nullptr, 0), 0);
    EXPECT_EQ(s.trace, "");
}

}  // namespace
