// Cuts a SIP byte stream (TCP) into whole messages by their Content-Length.
// Blank lines between messages (keep-alive CRLFs) are skipped.  A header
// block or message over the size cap, or an unreadable Content-Length,
// breaks the stream: the connection must be closed, since nothing after
// that point can be framed safely.
//
// Threads: one per framer (the transport thread of its connection).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace sip::stack {

class StreamFramer {
public:
    explicit StreamFramer(size_t cap) : m_cap(cap) {}
    // Appends the bytes and moves every complete message to `out`.  False
    // when the stream is broken (then nothing more is accepted).
    bool Feed(const char *data, size_t len, std::vector<std::string> &out);
    size_t buffered() const { return m_buf.size(); }

private:
    size_t m_cap;
    std::string m_buf;
    bool m_broken = false;
};

}  // namespace sip::stack
