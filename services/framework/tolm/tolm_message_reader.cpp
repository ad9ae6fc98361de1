#include "tolm/tolm_message_reader.h"

#include <cinttypes>

namespace svc::tolm {

namespace {

tolmwire::FramerLimits ReaderLimits()
{
    tolmwire::FramerLimits l;
    l.max_payload = kMaxMessageSize - kMessageHeaderSize;
    l.piece = TolmMessageReader::kDefaultBufferSize;
    return l;
}

}  // namespace

std::unique_ptr<TolmMessageReader> NewTolmMessageReader() { return std::make_unique<TolmMessageReader>(); }

TolmMessageReader::TolmMessageReader() : framer(ReaderLimits()), tolmMessagePackager(NewTolmMessagePackager()) {}

Error TolmMessageReader::SetReceiveBuf(std::vector<uint8_t> buffer)
{
    if (!framer.set_piece_buffer(std::move(buffer))) return Error::New("receive buffer must hold at least 6 bytes");
    return Error();
}

void TolmMessageReader::SetMaxMessageSize(uint64_t size)
{
    // The bound is on the whole message; the framer's is on the body.
    const uint64_t body = size > kMessageHeaderSize ? size - kMessageHeaderSize : 0;
    framer.set_max_payload(body > UINT32_MAX ? UINT32_MAX : (uint32_t)body);
}

void TolmMessageReader::Reset()
{
    const uint32_t max = framer.max_payload();
    framer.reset();
    framer.set_max_payload(max);
}

Error TolmMessageReader::Read(std::span<const uint8_t> data, size_t /*count*/)
{
    framer.offer(data);
    tolmwire::FramedMessage piece;
    for (;;) {
        const tolmwire::FrameStatus st = framer.next(piece);
        if (st == tolmwire::FrameStatus::need_more) return Error();
        if (st != tolmwire::FrameStatus::message) {
            // Refused on the header, nothing kept of the body; the reader
            // stays refused until the owner drops the connection and resets.
            const uint64_t size = framer.message_size();
            return Errorf("readMessage error message is too big, size is %" PRIu64 " bytes", size);
        }
        if (!cbOnHandleMessage) continue;
        uint32_t type = piece.header.type;
        if (piece.first) type = MessageBlockMarkAsFirst(type);
        if (piece.last) type = MessageBlockMarkAsLast(type);
        Error err = cbOnHandleMessage(type, piece.bytes);
        if (err.failed()) return Error::New("readMessage error " + err.text());
    }
}

}  // namespace svc::tolm
