// Message buffers that sit in connection send queues.
//
// OstnetMessage is a plain single-owner byte array.  OstnetSharedPtrMessage
// lets one payload sit in many send queues at once: every queue holds its own
// small message object, all of them own one payload block together
// (std::shared_ptr), and the payload is freed when the last message object is
// deleted.  Each shared message carries the Tolm message type of its payload
// so that queues and the stream hub can tell frames from commands.
#pragma once

#include <cstdint>
#include <memory>

// Single-owner byte array.
// Thread: the thread that created it (no internal locking).
class OstnetMessage {
public:
    OstnetMessage() = default;
    // Takes over `data`, which must come from new[]; `len` bytes are valid.
    OstnetMessage(char *data, int len);
    virtual ~OstnetMessage();

    OstnetMessage(const OstnetMessage &) = delete;
    OstnetMessage &operator=(const OstnetMessage &) = delete;

    virtual char *data();
    virtual int data_len();

protected:
    friend class OstnetSharedPtrMessage;
    char *m_data = nullptr;
    int m_len = 0;
};

// A message whose payload many send queues share.
// Thread: the payload block's ownership is counted atomically, so copies may
// be released on any thread; the bytes are never written after create, and a
// message object itself (its consumed count) is used by one thread at a time
// (the worker that owns the stream).
class OstnetSharedPtrMessage : public OstnetMessage {
public:
    // The shared payload block; the last message object owning it frees it.
    struct __OstnetSharedPtr {
        __OstnetSharedPtr(char *bytes, int size) : m_bytes(bytes), m_size(size) {}
        ~__OstnetSharedPtr() { delete[] m_bytes; }
        __OstnetSharedPtr(const __OstnetSharedPtr &) = delete;
        __OstnetSharedPtr &operator=(const __OstnetSharedPtr &) = delete;
        char *m_bytes = nullptr;  // owned, freed with delete[]
        int m_size = 0;
    };

    OstnetSharedPtrMessage() = default;
    ~OstnetSharedPtrMessage() override;

    // Makes a new payload block that takes over `bytes` (from new[]) of
    // `size` bytes.  Returns 0, or -1 when this message already has a payload
    // (nothing is taken over then), `bytes` is null or `size` is negative.
    int create(char *bytes, int size);
    // Takes over the data of `msg`, which is left empty (data null, length 0).
    // Returns 0 or -1 (already has a payload, null message).
    int create(OstnetMessage *msg);

    // A new heap message sharing the payload, with the same data type and
    // consumed count.  Returns null when this message has no payload.
    OstnetSharedPtrMessage *copy();

    // Payload bytes behind the consumed count, and how many remain.
    char *data() override;
    int data_len() override;

    int get_data_type() const { return m_data_type; }
    void set_data_type(int type) { m_data_type = type; }
    int get_consumed() const { return m_consumed; }
    // Sets the count of bytes already handed on; clamped to 0..payload size.
    void set_consumed(int consumed);
    // Whole payload size, consumed bytes included (0 without payload).
    int payload_size() const { return m_payload ? m_payload->m_size : 0; }
    bool has_payload() const { return m_payload != nullptr; }
    // Number of message objects sharing the payload (0 without payload).
    int ref_count() const { return m_payload ? static_cast<int>(m_payload.use_count()) : 0; }

    // Place of this message within a frame that travels as several queued
    // messages (index 0 is the frame's first part), so that a queue can drop
    // whole frames only.  Not carried over by copy(): each queue sets its own.
    int get_part_index() const { return m_part_index; }
    int get_part_count() const { return m_part_count; }
    void set_part(int index, int count)
    {
        m_part_index = (uint8_t)index;
        m_part_count = (uint8_t)count;
    }

private:
    std::shared_ptr<__OstnetSharedPtr> m_payload;
    int m_data_type = 0;   // Tolm message type of the payload; 0 = not set
    int m_consumed = 0;
    uint8_t m_part_index = 0;
    uint8_t m_part_count = 0;
};
