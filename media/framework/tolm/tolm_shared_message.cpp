/*
 * Encodes Tolm messages, or copies raw bytes, into heap buffers and wraps each in a shared message
 * tagged with its type. Events go through the general encoding path.
 */
#include "tolm/tolm_shared_message.h"

#include <cstring>
#include <new>

#include "tolm/ostnet_message.h"
#include "tolm/tolm_message.h"

OstnetSharedPtrMessage *tolm_make_shared_message(TolmMessage &msg)
{
    char *buf = nullptr;
    int len = 0;
    // With buf null the encoder is expected to allocate; the buffer it yields is released here
    // with delete[].
    if (!msg.encoder(buf, len) || buf == nullptr || len <= 0) {
        // Header-only messages encode into a caller buffer of 6 bytes.
        delete[] buf;
        buf = new (std::nothrow) char[TOLM_HEADER_SIZE];
        if (buf == nullptr) return nullptr;
        len = TOLM_HEADER_SIZE;
        if (!msg.encoder(buf, len) || len <= 0) {
            delete[] buf;
            return nullptr;
        }
    }
    OstnetSharedPtrMessage *m = new (std::nothrow) OstnetSharedPtrMessage();
    // The buffer belongs to the message only once create returns 0; until then this function must
    // free both.
    if (!m || m->create(buf, len) != 0) {
        delete[] buf;
        delete m;
        return nullptr;
    }
    m->set_data_type(msg.get_msg_type());
    return m;
}

OstnetSharedPtrMessage *tolm_make_event_message(uint16_t type, int32_t event)
{
    TolmMessageEventNotify ev(type);
    ev.set_notify_event(event);
    return tolm_make_shared_message(ev);
}

OstnetSharedPtrMessage *tolm_make_bytes_message(const char *data, int len, uint16_t type)
{
    if (len < 0 || (len > 0 && data == nullptr)) return nullptr;
    // A length of 0 still gets a one-byte block, so create receives a real pointer, and data,
    // which may then be null, is not touched.
    char *bytes = new (std::nothrow) char[len > 0 ? len : 1];
    if (!bytes) return nullptr;
    if (len > 0) memcpy(bytes, data, (size_t)len);
    OstnetSharedPtrMessage *m = new (std::nothrow) OstnetSharedPtrMessage();
    if (!m || m->create(bytes, len) != 0) {
        delete[] bytes;
        delete m;
        return nullptr;
    }
    m->set_data_type(type);
    return m;
}
