#include "tolm/tolm_message_reader.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

namespace svc::tolm {

std::unique_ptr<TolmMessageReader> NewTolmMessageReader() { return std::make_unique<TolmMessageReader>(); }

TolmMessageReader::TolmMessageReader()
    : dataBuf(kDefaultBufferSize),
      dataBufSize(kDefaultBufferSize),
      dataBufFreeSize(kDefaultBufferSize),
      tolmMessagePackager(NewTolmMessagePackager())
{
}

Error TolmMessageReader::SetReceiveBuf(std::vector<uint8_t> buffer)
{
    if (buffer.size() < kMessageHeaderSize) return Error::New("receive buffer must hold at least 6 bytes");
    dataBuf = std::move(buffer);
    dataBufSize = dataBuf.size();
    Reset();
    return Error();
}

void TolmMessageReader::Reset()
{
    dataReceivedSize = 0;
    currentMessageSize = 0;
    currrentMessageType = 0;
    dataBufFreeSize = dataBufSize;
}

Error TolmMessageReader::Read(std::span<const uint8_t> data, size_t /*count*/)
{
    size_t position = 0;
    while (position < data.size()) {
        Error err = readMessage(data, position, &position);
        if (err.failed()) return Error::New("readMessage error " + err.text());
    }
    return Error();
}

size_t TolmMessageReader::readMessageHeader(std::span<const uint8_t> data, size_t position)
{
    // The header always starts the buffer: it is emptied before a message begins.
    dataBuf[static_cast<size_t>(dataReceivedSize)] = data[position];
    --dataBufFreeSize;
    ++dataReceivedSize;
    return position + 1;
}

Error TolmMessageReader::parseMessageHeader()
{
    uint16_t type = 0;
    uint32_t bodyLength = 0;
    TolmMessagePackager::ParseMessageHeader(std::span<const uint8_t>(dataBuf.data(), kMessageHeaderSize), &type,
                                            &bodyLength);
    currrentMessageType = type;
    currentMessageSize = uint64_t(bodyLength) + kMessageHeaderSize;
    if (currentMessageSize > maxMessageSize) {
        return Errorf("message is too big, size is %" PRIu64 " bytes", currentMessageSize);
    }
    return Error();
}

Error TolmMessageReader::readMessage(std::span<const uint8_t> data, size_t position, size_t *next)
{
    if (dataReceivedSize < kMessageHeaderSize) {
        while (dataReceivedSize < kMessageHeaderSize && position < data.size()) {
            position = readMessageHeader(data, position);
        }
        if (dataReceivedSize < kMessageHeaderSize) {
            *next = position;
            return Error();
        }
        Error err = parseMessageHeader();
        if (err.failed()) {
            *next = position;
            return err;
        }
    }

    const uint64_t want = std::min<uint64_t>(currentMessageSize - dataReceivedSize, dataBufFreeSize);
    const uint64_t remain = data.size() - position;
    const size_t take = static_cast<size_t>(std::min(want, remain));
    if (take > 0) {
        memcpy(dataBuf.data() + (dataBufSize - dataBufFreeSize), data.data() + position, take);
        dataBufFreeSize -= take;
        dataReceivedSize += take;
        position += take;
    }
    *next = position;

    if (dataBufFreeSize > 0 && dataReceivedSize < currentMessageSize) return Error();

    const bool first = dataReceivedSize <= dataBufSize;
    const bool last = dataReceivedSize == currentMessageSize;
    Error err = doCallbackOnHandleMessage(first, last);
    if (err.failed()) return err;

    dataBufFreeSize = dataBufSize;
    if (last) dataReceivedSize = 0;
    return Error();
}

Error TolmMessageReader::doCallbackOnHandleMessage(bool first, bool last)
{
    if (!cbOnHandleMessage) return Error();
    uint32_t type = currrentMessageType;
    if (first) type = MessageBlockMarkAsFirst(type);
    if (last) type = MessageBlockMarkAsLast(type);
    return cbOnHandleMessage(type, std::span<const uint8_t>(dataBuf.data(), dataBufSize - dataBufFreeSize));
}

}  // namespace svc::tolm
