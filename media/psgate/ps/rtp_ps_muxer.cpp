/*
 * Chains two library objects: a PS muxer whose finished packs go to an RTP payload encoder, whose
 * packets go to the handler as messages. The libraries reach this object through static callbacks,
 * which lend them one reusable buffer per stage instead of allocating each time. Init has to
 * succeed before frames are accepted, and the first decoded frame decides which streams exist.
 * Both stages take their time from m_clock, which starts at a frame's timestamp and is then moved
 * on by audio frames only.
 */
#include "rtp_ps_muxer.h"

#include <cstring>

#include "base/tolm_log.h"
#include "mpeg/mpeg-util.h"
#include "psgate_rtp.h"
#include "securec.h"
#include "tolm/tolm_message.h"

RtpPsMuxer::RtpPsMuxer(int conn_handle, RtpPsMuxerHandler *handler) : m_handle(conn_handle), m_handler(handler) {}

RtpPsMuxer::~RtpPsMuxer()
{
    delete[] m_ps_buf;
    delete[] m_rtp_buf;
    if (m_encoder) rtp_payload_encode_destroy(m_encoder);
    if (m_ps) ps_muxer_destroy(m_ps);
}

// The PS muxer is created last, so a failure at any earlier step leaves m_ps null and
// tolm_frame_input refuses frames. Whatever was built by then is released by the destructor.
int RtpPsMuxer::rtp_ps_muxer_init(int payload, const std::string &name, const std::string &transport, uint32_t ssrc)
{
    // Starting sizes only; ps_malloc and rtp_malloc replace the buffers when a larger pack or
    // packet is asked for.
    m_ps_size = 51200;
    m_rtp_size = 2048;
    m_ps_buf = new (std::nothrow) uint8_t[m_ps_size];
    m_rtp_buf = new (std::nothrow) uint8_t[m_rtp_size];
    if (m_ps_buf == nullptr || m_rtp_buf == nullptr) {
        TOLM_LOG_ERROR(m_handle, "m_rtp_muxer_buffer malloc m_ps_muxer_buffer error.");
        return -1;
    }
    m_payload = payload;
    m_name = name;
    // Without a given SSRC the low 32 bits of the object's address serve as one; the first
    // sequence number is its low 16 bits.
    m_ssrc = ssrc != 0 ? ssrc : (uint32_t)(uintptr_t)this;
    m_seq = (uint16_t)(uintptr_t)this;
    m_transport = transport;
    // A dynamic type carries PS packs only.
    if (payload >= 96 && strcasecmp(name.c_str(), "MP2P") != 0) {
        TOLM_LOG_ERROR(m_handle, "rtp_payload_encode_create  error. payload:%d, name:%s", payload, name.c_str());
        return -1;
    }
    rtp_payload_t handler = {&RtpPsMuxer::rtp_malloc, &RtpPsMuxer::rtp_free, &RtpPsMuxer::rtp_packet_out};
    m_encoder = psgate::rtp_payload_encode_create(payload, name.c_str(), m_seq, m_ssrc, &handler, this);
    if (m_encoder == nullptr) {
        TOLM_LOG_ERROR(m_handle, "rtp_payload_encode_create  error. payload:%d, name:%s", payload, name.c_str());
        return -1;
    }
    ps_muxer_func_t func = {&RtpPsMuxer::ps_malloc, &RtpPsMuxer::ps_free, &RtpPsMuxer::on_ps_packet};
    m_ps = ps_muxer_create(&func, this);
    if (m_ps == nullptr) {
        TOLM_LOG_ERROR(m_handle, "ps_muxer_create ps muxer error. payload:%d, name:%s", payload, name.c_str());
        return -1;
    }
    return 0;
}

int RtpPsMuxer::tolm_frame_input(OstnetSharedPtrMessage &msg, int msg_type)
{
    if (msg_type != TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME || msg.data() == nullptr || msg.data_len() <= 0 ||
        m_ps == nullptr) {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_handle, TOLM_FRAME_LOG_MS, "invalid msg");
        return -1;
    }
    TolmFrameData frame;
    if (!frame.decoder(msg.data(), msg.data_len())) {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_handle, TOLM_FRAME_LOG_MS,
                         "RtpPsMuxer TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME decoder failed");
        return -1;
    }
    const ZuqFrameInfo &fi = frame.get_frame_info();
    if (m_first_frame) {
        // Cleared before the streams are added, so setup runs once: later changes of the stream
        // description are ignored, and a stream whose add failed keeps id -1 and has its frames
        // dropped with 0.
        m_first_frame = false;
        m_encode_info = frame.get_encoder_info();
        int atype = PSI_STREAM_AUDIO_G711A;
        if (m_encode_info.infoType & ZUQ_INFO_AUDIO) {
            atype = m_encode_info.AudioInfo.codecType == 2 ? PSI_STREAM_AUDIO_G711U
                    : m_encode_info.AudioInfo.codecType == 4 ? PSI_STREAM_AAC
                                                              : PSI_STREAM_AUDIO_G711A;
            int id = ps_muxer_add_stream(m_ps, atype, nullptr, 0);
            // Valid ids are positive, which lets -1 in m_audio_stream and m_video_stream mean that
            // there is no such stream.
            if (id <= 0) {
                TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_handle, TOLM_FRAME_LOG_MS,
                                 "ps_muxer_add_stream audio stream type:%d error.", atype);
                return -1;
            }
            m_audio_stream = id;
        }
        if (m_encode_info.infoType & ZUQ_INFO_VIDEO) {
            int vtype = m_encode_info.VideoInfo.codecType == 1 ? PSI_STREAM_H264
                        : m_encode_info.VideoInfo.codecType == 2 ? PSI_STREAM_H265
                                                                  : atype;
            int id = ps_muxer_add_stream(m_ps, vtype, nullptr, 0);
            if (id <= 0) {
                TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_handle, TOLM_FRAME_LOG_MS,
                                 "ps_muxer_add_stream codecid:%d error.", vtype);
                return -1;
            }
            m_video_stream = id;
        }
    }
    // Zero means not started yet, so a frame with timestamp 0 leaves the start to a later frame.
    if (m_clock == 0) m_clock = fi.timestamp;
    int r = 0;
    if (fi.frameType == 249) {
        if (m_audio_frames % 250 == 0) TOLM_LOG_INFO(m_handle, "rtp muxer process frames num:%d", m_audio_frames);
        m_audio_frames++;
        // G.711 has 8 bytes per millisecond, so a 160-byte frame moves the clock by 20. This comes
        // before the stream check, so dropped audio still advances the time given to video, and a
        // frame is stamped with the time at its end: the first one at 1000 goes out as 1020.
        m_clock += fi.frameLen / 8;
        if (m_audio_stream < 0) return 0;
        // A static type bypasses the PS muxer: the frame bytes go straight to the payload encoder.
        // An encoder error is logged and the frame still counts as handled.
        if (m_payload < 96) {
            int e = rtp_pack(fi.pData, fi.frameLen);
            if (e < 0)
                TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_handle, TOLM_FRAME_LOG_MS, "rtp_payload_encode_input error:%d",
                                 e);
            return 0;
        }
        // PS time runs at 90 kHz, so 20 ms are 1800 ticks. Presentation and decoding time are the
        // same because frames are not reordered here.
        r = ps_muxer_input(m_ps, m_audio_stream, 0, (int64_t)m_clock * 90, (int64_t)m_clock * 90, fi.pData,
                           fi.frameLen);
    } else {
        if (m_video_stream < 0) return 0;
        r = ps_muxer_input(m_ps, m_video_stream, fi.frameType == 250 ? MPEG_FLAG_IDR_FRAME : 0,
                           (int64_t)m_clock * 90, (int64_t)m_clock * 90, fi.pData, fi.frameLen);
    }
    if (r != 0) {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_handle, TOLM_FRAME_LOG_MS, "ps_muxer_input error:%d", r);
        return -1;
    }
    return 0;
}

// Lends the muxer the shared pack buffer, so a pack is valid only until the next one is built.
// Growing does not keep the old contents. With 51200 bytes held, a request for 60000 gives 60004,
// and a following one for 60002 reuses it.
void *RtpPsMuxer::ps_malloc(void *param, size_t bytes)
{
    auto *self = static_cast<RtpPsMuxer *>(param);
    if (bytes > (size_t)64 * 1024 * 1024) return nullptr;
    if (self->m_ps_size < bytes) {
        auto *b = new (std::nothrow) uint8_t[bytes + 4];
        if (b == nullptr) return nullptr;
        // Released only once the new block exists, so a failed allocation leaves the old buffer
        // and its size valid.
        delete[] self->m_ps_buf;
        self->m_ps_buf = b;
        self->m_ps_size = bytes + 4;
    }
    return self->m_ps_buf;
}

// Releases nothing, since the buffer is kept for the next pack and deleted by the destructor. A
// foreign pointer is only logged.
void RtpPsMuxer::ps_free(void *param, void *packet)
{
    auto *self = static_cast<RtpPsMuxer *>(param);
    if (packet != self->m_ps_buf) TOLM_LOG_ERROR(self->m_handle, "m_ps_muxer_buffer:%p, packet:%p", self->m_ps_buf, packet);
}

int RtpPsMuxer::on_ps_packet(void *param, int stream, void *packet, size_t bytes)
{
    auto *self = static_cast<RtpPsMuxer *>(param);
    int e = self->rtp_pack((const uint8_t *)packet, bytes);
    if (e < 0)
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, self->m_handle, TOLM_FRAME_LOG_MS, "rtp_payload_encode_input error:%d",
                         e);
    // An encoder error ends here in the log; returning 0 keeps it from reaching the PS muxer as a
    // callback failure.
    return 0;
}

int RtpPsMuxer::rtp_pack(const uint8_t *data, size_t bytes)
{
    if (m_encoder == nullptr) {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_handle, TOLM_FRAME_LOG_MS, "rtp muxer error");
        return -1;
    }
    // The encoder takes an int length; a larger size would turn negative in the cast.
    if (bytes > 0x7FFFFFFF) return -22;
    // Eight timestamp units per millisecond: 20 ms add 160. The cast wraps at 32 bits, as RTP
    // timestamps do.
    return rtp_payload_encode_input(m_encoder, data, (int)bytes, (uint32_t)(m_clock * 8));
}

void *RtpPsMuxer::rtp_malloc(void *param, int bytes)
{
    auto *self = static_cast<RtpPsMuxer *>(param);
    // The size is signed here, so negatives are refused before the cast to size_t could make them
    // huge.
    if (bytes < 0 || bytes > 64 * 1024 * 1024) return nullptr;
    if (self->m_rtp_size < bytes) {
        auto *b = new (std::nothrow) uint8_t[(size_t)bytes + 4];
        if (b == nullptr) return nullptr;
        delete[] self->m_rtp_buf;
        self->m_rtp_buf = b;
        self->m_rtp_size = bytes + 4;
    }
    return self->m_rtp_buf;
}

void RtpPsMuxer::rtp_free(void *param, void *packet)
{
    auto *self = static_cast<RtpPsMuxer *>(param);
    if (packet != self->m_rtp_buf)
        TOLM_LOG_ERROR(self->m_handle, "m_rtp_muxer_buffer:%p, packet:%p", self->m_rtp_buf, packet);
}

int RtpPsMuxer::rtp_packet_out(void *param, const void *packet, int bytes, uint32_t timestamp, int flags)
{
    (void)timestamp;
    (void)flags;
    static_cast<RtpPsMuxer *>(param)->on_rtp_packet((const uint8_t *)packet, bytes);
    return 0;
}

// Copies the packet into a buffer of its own, because pkt lies in m_rtp_buf, which the encoder
// reuses for the next packet while the message may live on.
void RtpPsMuxer::on_rtp_packet(const uint8_t *pkt, int len)
{
    if (m_handler == nullptr || len < 1 || len > 1048576) return;
    bool tcp = m_transport == "tcp";
    int total = tcp ? len + 2 : len;
    char *buf = new (std::nothrow) char[len + 2];
    if (buf == nullptr) return;
    int off = 0;
    if (tcp) {
        // A packet of 1400 bytes (0x0578) gets 05 78 in front and a total of 1402.
        buf[0] = (char)((len >> 8) & 0xFF);
        buf[1] = (char)(len & 0xFF);
        off = 2;
    }
    errno_t e = memcpy_s(buf + off, (size_t)(len + 2 - off), pkt, (size_t)len);
    if (e != EOK) {
        delete[] buf;
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_handle, TOLM_FRAME_LOG_MS, "on_rtp_packet memcpy_s err:%d", e);
        return;
    }
    OstnetSharedPtrMessage msg;
    // A successful create leaves buf to the message; after a failure it is still owned here.
    if (msg.create(buf, total) != 0) {
        delete[] buf;
        return;
    }
    m_handler->on_rtp_packet_callback(msg, false);
}
