// Shared pieces of the SIP tests: a Wire that keeps what the stack sends,
// and texts of requests and answers a peer would send.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "stack/sip_message.h"
#include "stack/sip_stack.h"

namespace sip::testutil {

// Holds copies of what one Send call was given, so a test can look at the text after the stack has
// let go of its own.
struct Sent {
    stack::Endpoint to;
    uint64_t conn;
    std::string bytes;
};

class CaptureWire : public stack::Wire {
public:
    // Reports success every time, so the stack under test never sees a failed send from this wire.
    bool Send(const stack::Endpoint &to, uint64_t conn, const std::string &bytes) override
    {
        std::lock_guard<std::mutex> g(mtx);
        sent.push_back(Sent{to, conn, bytes});
        return true;
    }
    // Hands over what was sent since the last call, in sending order, and leaves the list empty: a
    // second call returns only later sends.
    std::vector<Sent> Take()
    {
        std::lock_guard<std::mutex> g(mtx);
        auto out = std::move(sent);
        // A moved-from vector has no guaranteed content, so it is emptied explicitly.
        sent.clear();
        return out;
    }
    // Sends may come from a worker thread while the test reads; derived wires take this lock for
    // their own lists too.
    std::mutex mtx;
    std::vector<Sent> sent;
};

inline stack::MessagePtr Parse(const std::string &s) { return stack::ParseMessage(s.data(), s.size()); }

// Gives 0 for a request as well as for text that does not parse, so a check such as status >= 200
// passes over both.
inline int StatusOf(const std::string &s)
{
    auto m = Parse(s);
    return m && !MSG_IS_REQUEST(m.get()) ? m->status_code : 0;
}

inline std::string MethodOf(const std::string &s)
{
    auto m = Parse(s);
    return m ? stack::Method(m.get()) : "";
}

// A request from a peer at 10.1.1.1:5062.
inline std::string Request(const std::string &method, const std::string &branch, const std::string &call_id,
                           int cseq, const std::string &from_tag, const std::string &to_tag = "",
                           const std::string &body = "", const std::string &cseq_method = "",
                           const std::string &extra = "")
{
    std::string s = method + " sip:34020000001320000001@127.0.0.1:5060 SIP/2.0\r\n";
    s += "Via: SIP/2.0/UDP 10.1.1.1:5062;rport;branch=" + branch + "\r\n";
    s += "From: <sip:34020000001320000001@3402000000>;tag=" + from_tag + "\r\n";
    // Without to_tag the request stands outside any dialog; with "t" the line ends in ";tag=t".
    s += "To: <sip:34020000002000000001@3402000000>" + (to_tag.empty() ? std::string() : ";tag=" + to_tag) + "\r\n";
    s += "Call-ID: " + call_id + "\r\n";
    s += "CSeq: " + std::to_string(cseq) + " " + (cseq_method.empty() ? method : cseq_method) + "\r\n";
    s += "Contact: <sip:34020000001320000001@10.1.1.1:5062>\r\n";
    s += "Max-Forwards: 70\r\n";
    // Goes in verbatim, so each header line in it must bring its own CRLF.
    s += extra;
    if (!body.empty()) s += "Content-Type: Application/MANSCDP+xml\r\n";
    // The length counts bytes of the body alone: "<x/>" gives 4, an empty body 0.
    s += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return s;
}

// An answer to one of our requests (given as sent), with a To tag.
inline std::string Answer(const std::string &request_text, int status, const std::string &to_tag,
                          const std::string &body = "", const std::string &contact = "")
{
    auto req = Parse(request_text);
    std::string s = "SIP/2.0 " + std::to_string(status) + " Reason\r\n";
    // Only the topmost Via is echoed; its branch ties the answer to the request's transaction.
    osip_via_t *via = static_cast<osip_via_t *>(osip_list_get(&req->vias, 0));
    char *v = nullptr;
    osip_via_to_str(via, &v);
    s += std::string("Via: ") + v + "\r\n";
    // The osip writers allocate the string they return, so each is released once its text is
    // copied.
    osip_free(v);
    char *f = nullptr;
    osip_from_to_str(req->from, &f);
    s += std::string("From: ") + f + "\r\n";
    osip_free(f);
    char *t = nullptr;
    osip_to_to_str(req->to, &t);
    // The tag is appended to the To as sent: pass an empty to_tag when the request already carries
    // one, or the header gets two.
    s += std::string("To: ") + t + (to_tag.empty() ? "" : ";tag=" + to_tag) + "\r\n";
    osip_free(t);
    s += "Call-ID: " + stack::CallId(req.get()) + "\r\n";
    s += "CSeq: " + std::to_string(stack::CSeqNumber(req.get())) + " " + stack::CSeqMethod(req.get()) + "\r\n";
    if (!contact.empty()) s += "Contact: " + contact + "\r\n";
    if (!body.empty()) s += "Content-Type: application/sdp\r\n";
    s += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return s;
}

}  // namespace sip::testutil
