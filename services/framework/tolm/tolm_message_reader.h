// Cuts the byte stream a Tolm server sends into messages.
//
// Bytes of the current message gather in the reader's buffer; each time the
// message is complete or the buffer is full the gathered bytes go to the
// callback as one piece, with the message type flagged kMessageBlockFirst
// when the piece begins with the 6 header bytes and kMessageBlockLast when
// it ends the message.  A message larger than the buffer is thus handed on
// in buffer-sized pieces and never held whole; memory per connection is the
// buffer.  Removing the header from a first piece before ParseMessageBody is
// the callback's job.
//
// The cutting is the wire library's framer in its piece mode
// (tolmwire/framer.h); this class keeps the services' call shape over it.
//
// Thread: one reader per connection, driven by that connection's receiving
// task; the callback runs synchronously inside Read, in message order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tolm/tolm_packager.h"
#include "tolmwire/framer.h"

namespace svc::tolm {

// Takes the flagged type and the piece; returns an error or ok.
using tolmCallbackOnHandleMessage = std::function<Error(uint32_t type, std::span<const uint8_t> piece)>;

class TolmMessageReader {
public:
    static constexpr size_t kDefaultBufferSize = 2048;

    // A 2048-byte buffer and a packager without callbacks.
    TolmMessageReader();
    TolmMessageReader(const TolmMessageReader &) = delete;
    TolmMessageReader &operator=(const TolmMessageReader &) = delete;

    // Makes `buffer` the reader's buffer (size and free size its length) and
    // starts over.  A buffer of fewer than 6 bytes cannot hold a header: it
    // is refused and the old buffer stays.
    Error SetReceiveBuf(std::vector<uint8_t> buffer);
    void SetCallbackOnHandleMessage(tolmCallbackOnHandleMessage cb) { cbOnHandleMessage = std::move(cb); }
    TolmMessagePackager *GetTolmMessagePackager() { return tolmMessagePackager.get(); }
    // Largest message size (header included) accepted; kMaxMessageSize
    // unless set.  A server reading small control messages only sets less.
    void SetMaxMessageSize(uint64_t size);

    // Forgets any partial message; call before each new connection and
    // after Read has failed.
    void Reset();

    // Consumes all of `data`; `count` is not consulted.  The first failure
    // ends the call as "readMessage error <cause>"; the reader may then
    // stand inside a message, so the connection is dropped and Reset called.
    Error Read(std::span<const uint8_t> data, size_t count = 0);

    size_t BufferSize() const { return framer.piece_size(); }
    size_t FreeSize() const { return framer.piece_free(); }
    uint64_t ReceivedSize() const { return framer.message_received(); }
    uint64_t CurrentMessageSize() const { return framer.message_size(); }
    uint16_t CurrentMessageType() const { return framer.header_known() ? framer.header().type : 0; }

private:
    tolmwire::Framer framer;
    std::unique_ptr<TolmMessagePackager> tolmMessagePackager;
    tolmCallbackOnHandleMessage cbOnHandleMessage;
};

std::unique_ptr<TolmMessageReader> NewTolmMessageReader();

}  // namespace svc::tolm
