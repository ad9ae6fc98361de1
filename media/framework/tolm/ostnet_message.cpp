/*
 * Holds message bytes either with one owner or in a payload block shared by several message
 * objects. Bytes enter through create, copy adds further owners, and each copy then moves its own
 * consumed count.
 */
#include "tolm/ostnet_message.h"

// Null data or a negative length gives length 0.
OstnetMessage::OstnetMessage(char *data, int len) : m_data(data), m_len(data ? (len > 0 ? len : 0) : 0) {}

OstnetMessage::~OstnetMessage()
{
    delete[] m_data;
    m_data = nullptr;
    m_len = 0;
}

char *OstnetMessage::data() { return m_data; }

int OstnetMessage::data_len() { return m_len; }

// The payload goes with its last owner (the block's own destructor).
OstnetSharedPtrMessage::~OstnetSharedPtrMessage() = default;

int OstnetSharedPtrMessage::create(char *bytes, int size)
{
    if (m_payload != nullptr || bytes == nullptr || size < 0) return -1;
    m_payload = std::make_shared<__OstnetSharedPtr>(bytes, size);
    return 0;
}

int OstnetSharedPtrMessage::create(OstnetMessage *msg)
{
    // A shared message passed as msg is refused too, because its bytes are in m_payload and its
    // m_data is null.
    if (msg == nullptr || msg == this || m_payload != nullptr || msg->m_data == nullptr) return -1;
    if (create(msg->m_data, msg->m_len) != 0) return -1;
    // The block now owns the bytes; leaving the pointer would make msg's destructor free them a
    // second time.
    msg->m_data = nullptr;
    msg->m_len = 0;
    return 0;
}

OstnetSharedPtrMessage *OstnetSharedPtrMessage::copy()
{
    if (m_payload == nullptr) return nullptr;
    OstnetSharedPtrMessage *c = new OstnetSharedPtrMessage;
    c->m_payload = m_payload;
    c->m_data_type = m_data_type;
    c->m_consumed = m_consumed;
    return c;
}

char *OstnetSharedPtrMessage::data()
{
    if (m_payload == nullptr || m_payload->m_bytes == nullptr) return nullptr;
    return m_payload->m_bytes + m_consumed;
}

int OstnetSharedPtrMessage::data_len()
{
    if (m_payload == nullptr) return 0;
    int left = m_payload->m_size - m_consumed;
    return left > 0 ? left : 0;
}

void OstnetSharedPtrMessage::set_consumed(int consumed)
{
    // Without a payload the size is 0, so the count becomes 0. With 10 bytes, 12 is stored as 10
    // and data_len gives 0.
    int size = payload_size();
    if (consumed < 0) consumed = 0;
    if (consumed > size) consumed = size;
    m_consumed = consumed;
}
