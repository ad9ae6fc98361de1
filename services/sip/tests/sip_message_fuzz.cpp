// Bytes from the network into the SIP stack: as one datagram, and as a TCP
// stream cut into pieces.  Every event that comes out is answered, so the
// answer builders run on whatever the parser accepted (and an answer
// written as text is checked against the library's built one, as is the
// plain writer's text of the message itself); the timers
// then run to the end of every transaction.  Where our reader of plain
// messages takes the bytes (whole, and cut as the stack frames them), it
// must read them into libosip2's structure exactly as the library does and
// print the same text.  Seeds: the torture fixtures.
#include <dirent.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "sip_osip_dump.h"
#include "sip_test_util.h"
#include "sip_wrappers.h"
#include "stack/stream_framer.h"

using namespace sip::stack;

namespace {

// An answer written as text must be the library's built answer, byte for
// byte, for whatever request the parser took.
void check_answer_text(const osip_message_t *req)
{
    if (!req) return;
    const AnswerHeader h[] = {{"WWW-Authenticate", "Digest realm=\"r\",nonce=\"n\""}};
    for (int status : {100, 200, 401}) {
        AnswerSpec spec;
        spec.status = status;
        spec.to_tag = "t1";
        spec.user_agent = "GBService";
        spec.via_port = 6000;
        spec.headers = h;
        spec.header_count = 1;
        MessagePtr built = BuildAnswer(req, spec);
        std::string text;
        if (WriteAnswerText(req, spec, text) && (!built || ToText(built.get()) != text)) abort();
    }
}

// A message the plain writer takes must come out as the library prints it
// (on a copy: the library's printer marks the message it prints).
void check_plain_text(const char *data, size_t size)
{
    MessagePtr m = ParseMessage(data, size);
    if (!m) return;
    // Each URI's text, too, is the library's.
    auto same_uri = [](const osip_uri_t *u) {
        char *s = nullptr;
        if (!u || osip_uri_to_str(u, &s) != 0 || !s) return true;
        bool same = UriText(u) == s;
        osip_free(s);
        return same;
    };
    if (!same_uri(m->req_uri) || !same_uri(m->from->url) || !same_uri(m->to->url)) abort();
    std::string plain;
    if (!WritePlainText(m.get(), &plain)) return;
    MessagePtr copy = Clone(m.get());
    if (!copy || ToText(copy.get()) != plain) abort();
}

// Our reader against the library's on the same bytes.
void check_plain_reader(const char *data, size_t size)
{
    if (!sip::testutil::ReadingDifference(data, size).empty()) abort();
    Framing f;
    if (FindFraming(data, size, size, f) == 1 && f.has_length && f.header_bytes + f.body_bytes < size &&
        !sip::testutil::ReadingDifference(data, f.header_bytes + f.body_bytes).empty())
        abort();
}

void drain(Stack &st)
{
    bool as_text = false;
    while (auto ev = st.EventWait(0)) {
        std::lock_guard<Stack> g(st);
        MessagePtr a;
        switch (ev->type) {
        case CALL_INVITE:
            if (st.CallBuildAnswer(ev->tid, 200, &a) == 0) st.CallSendAnswer(ev->tid, 200, std::move(a));
            break;
        case MESSAGE_NEW:
        case CALL_MESSAGE_NEW:
        case IN_SUBSCRIPTION_NEW:
        case SUBSCRIPTION_NOTIFY:
            check_answer_text(ev->request.get());
            // Both ways of answering, by turns.
            if ((as_text = !as_text)) {
                const AnswerHeader h[] = {{"WWW-Authenticate", "Digest realm=\"r\",nonce=\"n\""}};
                st.MessageSendAnswerText(ev->tid, 401, 6000, h, 1);
            } else if (st.MessageBuildAnswer(ev->tid, 401, &a) == 0) {
                osip_message_set_header(a.get(), "WWW-Authenticate", "Digest realm=\"r\",nonce=\"n\"");
                st.MessageSendAnswer(ev->tid, 401, std::move(a));
            }
            break;
        default:
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ManualClock clock;
    sip::testutil::CaptureWire wire;
    Stack st(Transport::Udp, "127.0.0.1", 5060, clock, wire);
    st.SetReceiveHook([](osip_message_t *m, const std::string &h, int p) {
        sip::SipStampSourceAddress(m, "", h.c_str(), p);
    });
    const char *p = reinterpret_cast<const char *>(data);
    check_plain_reader(p, size);
    check_plain_text(p, size);
    st.Receive(p, size, Endpoint{"198.51.100.4", 6000});
    drain(st);
    // The same bytes as a stream, cut at a point taken from the input.
    StreamFramer framer(65535);
    std::vector<std::string> msgs;
    size_t cut = size ? data[0] % (size + 1) : 0;
    if (framer.Feed(p, cut, msgs)) framer.Feed(p + cut, size - cut, msgs);
    for (auto &m : msgs) st.Receive(m.data(), m.size(), Endpoint{"198.51.100.4", 6001}, 7);
    drain(st);
    for (int i = 0; i < 8; ++i) {
        clock.Advance(40000);
        st.RunTimers();
        drain(st);
    }
    return 0;
}

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    for (const char *sub : {"valid", "invalid"}) {
        std::string dir = std::string(QORV_SIP_FIXTURES) + "/torture/" + sub;
        DIR *d = opendir(dir.c_str());
        if (!d) continue;
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() < 5 || n.substr(n.size() - 4) != ".sip") continue;
            std::ifstream f(dir + "/" + n, std::ios::binary);
            out->emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        }
        closedir(d);
    }
    std::string reg = sip::testutil::Request("REGISTER", "z9hG4bKf1", "f1@x", 1, "a");
    std::string inv = sip::testutil::Request("INVITE", "z9hG4bKf2", "f2@x", 1, "a", "", "v=0\r\n");
    std::string bye = sip::testutil::Request("BYE", "z9hG4bKf3", "f2@x", 2, "a", "b");
    // The onboarding shapes: a REGISTER with its digest answer, an answer
    // to one of our requests.
    std::string auth = sip::testutil::Request(
        "REGISTER", "z9hG4bKf4", "f4@x", 2, "a", "", "", "",
        "Expires: 3600\r\nAuthorization: Digest username=\"3402\", realm=\"3402000000\", nonce=\"n1\", "
        "uri=\"sip:3402@127.0.0.1\", response=\"0123\", algorithm=MD5, qop=auth, nc=00000001, cnonce=\"c\"\r\n");
    std::string ok = "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;rport=5060;branch=z9hG4bKf5;received=127.0.0.1"
                     "\r\nFrom: <sip:3402@127.0.0.1:5060>;tag=9a\r\nTo: <sip:3401@127.0.0.1:6000>;tag=b4\r\n"
                     "Call-ID: f5@127.0.0.1\r\nCSeq: 20 SUBSCRIBE\r\nContact: <sip:3401@127.0.0.1:6000>\r\n"
                     "Expires: 3600\r\nUser-Agent: IPC\r\nContent-Length: 0\r\n\r\n";
    for (auto *s : {&reg, &inv, &bye, &auth, &ok}) out->emplace_back(s->begin(), s->end());
    return out->size();
}
