// RTMP messages and packets: the in-memory message header with its type
// tests, the message classes (plain, owning and reference-counted), the
// receive state of one chunk stream, the abstract packet with its encode
// step, the protocol-control packets, the command and data packets, the
// request record a connection fills from "connect" and "play", and the
// helpers that take a tcUrl apart and clean names.
//
// None of these classes locks: a message, packet or request belongs to the
// thread of the connection that made it, and all holders of one shared
// payload live on one thread.
#pragma once

#include <cstdint>
#include <string>

#include "rtmp/rtmp_kernel_stream.h"
#include "rtmp/rtmp_protocol_amf0.h"

namespace vrx {

// Message types.
constexpr uint8_t RTMP_MSG_SetChunkSize = 0x01;
constexpr uint8_t RTMP_MSG_AbortMessage = 0x02;
constexpr uint8_t RTMP_MSG_Acknowledgement = 0x03;
constexpr uint8_t RTMP_MSG_UserControlMessage = 0x04;
constexpr uint8_t RTMP_MSG_WindowAcknowledgementSize = 0x05;
constexpr uint8_t RTMP_MSG_SetPeerBandwidth = 0x06;
constexpr uint8_t RTMP_MSG_EdgeAndOriginServerCommand = 0x07;
constexpr uint8_t RTMP_MSG_AudioMessage = 0x08;
constexpr uint8_t RTMP_MSG_VideoMessage = 0x09;
constexpr uint8_t RTMP_MSG_AMF3DataMessage = 0x0F;
constexpr uint8_t RTMP_MSG_AMF3SharedObject = 0x10;
constexpr uint8_t RTMP_MSG_AMF3CommandMessage = 0x11;
constexpr uint8_t RTMP_MSG_AMF0DataMessage = 0x12;
constexpr uint8_t RTMP_MSG_AMF0SharedObject = 0x13;
constexpr uint8_t RTMP_MSG_AMF0CommandMessage = 0x14;
constexpr uint8_t RTMP_MSG_AggregateMessage = 0x16;

// Chunk stream ids used by the stack.
constexpr int RTMP_CID_ProtocolControl = 0x02;
constexpr int RTMP_CID_OverConnection = 0x03;
constexpr int RTMP_CID_OverConnection2 = 0x04;
constexpr int RTMP_CID_OverStream = 0x05;
constexpr int RTMP_CID_Video = 0x06;
constexpr int RTMP_CID_Audio = 0x07;

// User-control event types.
constexpr int16_t SrcPCUCStreamBegin = 0x00;
constexpr int16_t SrcPCUCStreamEOF = 0x01;
constexpr int16_t SrcPCUCStreamDry = 0x02;
constexpr int16_t SrcPCUCSetBufferLength = 0x03;
constexpr int16_t SrcPCUCStreamIsRecorded = 0x04;
constexpr int16_t SrcPCUCPingRequest = 0x06;
constexpr int16_t SrcPCUCPingResponse = 0x07;

// Peer-bandwidth limit types.
constexpr int8_t VrxPeerBandwidthHard = 0;
constexpr int8_t VrxPeerBandwidthSoft = 1;
constexpr int8_t VrxPeerBandwidthDynamic = 2;

// Command and data names.
#define RTMP_AMF0_COMMAND_CONNECT "connect"
#define RTMP_AMF0_COMMAND_CREATE_STREAM "createStream"
#define RTMP_AMF0_COMMAND_CLOSE_STREAM "closeStream"
#define RTMP_AMF0_COMMAND_PLAY "play"
#define RTMP_AMF0_COMMAND_PAUSE "pause"
#define RTMP_AMF0_COMMAND_SEEK "seek"
#define RTMP_AMF0_COMMAND_ON_BW_DONE "onBWDone"
#define RTMP_AMF0_COMMAND_ON_STATUS "onStatus"
#define RTMP_AMF0_COMMAND_RESULT "_result"
#define RTMP_AMF0_COMMAND_ERROR "_error"
#define RTMP_AMF0_COMMAND_RELEASE_STREAM "releaseStream"
#define RTMP_AMF0_COMMAND_FC_PUBLISH "FCPublish"
#define RTMP_AMF0_COMMAND_UNPUBLISH "FCUnpublish"
#define RTMP_AMF0_COMMAND_PUBLISH "publish"
#define RTMP_AMF0_DATA_SAMPLE_ACCESS "|RtmpSampleAccess"
#define RTMP_AMF0_DATA_SET_DATAFRAME "@setDataFrame"
#define RTMP_AMF0_DATA_ON_METADATA "onMetaData"
#define RTMP_AMF0_DATA_ON_CUSTOMDATA "onCustomData"

// Bandwidth-check command names.
#define VRX_BW_CHECK_START_PLAY "onVrxBandCheckStartPlayBytes"
#define VRX_BW_CHECK_STARTING_PLAY "onVrxBandCheckStartingPlayBytes"
#define VRX_BW_CHECK_STOP_PLAY "onVrxBandCheckStopPlayBytes"
#define VRX_BW_CHECK_STOPPED_PLAY "onVrxBandCheckStoppedPlayBytes"
#define VRX_BW_CHECK_START_PUBLISH "onVrxBandCheckStartPublishBytes"
#define VRX_BW_CHECK_STARTING_PUBLISH "onVrxBandCheckStartingPublishBytes"
#define VRX_BW_CHECK_STOP_PUBLISH "onVrxBandCheckStopPublishBytes"
#define VRX_BW_CHECK_STOPPED_PUBLISH "onVrxBandCheckStoppedPublishBytes"
#define VRX_BW_CHECK_FINISHED "onVrxBandCheckFinished"
#define VRX_BW_CHECK_FINAL "finalClientPacket"
#define VRX_BW_CHECK_PLAYING "onVrxBandCheckPlaying"
#define VRX_BW_CHECK_PUBLISHING "onVrxBandCheckPublishing"

#define RTMP_DEFAULT_VHOST "__defaultVhost__"
#define RTMP_DEFAULT_PORT "1935"

// ---------------------------------------------------------------------------
// Messages

class VrxMessageHeader {
public:
    VrxMessageHeader();
    virtual ~VrxMessageHeader();

    bool is_audio();
    bool is_video();
    bool is_amf0_command();
    bool is_amf0_data();
    bool is_amf3_command();
    bool is_amf3_data();
    bool is_window_ackledgement_size();
    bool is_ackledgement();
    bool is_set_chunk_size();
    bool is_user_control_message();
    bool is_set_peer_bandwidth();
    bool is_aggregate();

    void initialize_amf0_command(int size, int stream);
    void initialize_amf0_script(int size, int stream);
    void initialize_audio(int size, uint32_t time, int stream);
    void initialize_video(int size, uint32_t time, int stream);

    // The time field as the chunk message header carries it.
    int32_t timestamp_delta = 0;
    int32_t payload_length = 0;
    uint8_t message_type = 0;
    int32_t stream_id = 0;
    // Absolute timestamp in milliseconds.
    int64_t timestamp = 0;
    // The chunk stream on which the message is to be sent.
    int32_t perfer_cid = RTMP_CID_OverConnection;
};

// A header, a payload pointer and its size; does not own the payload.
class VrxMessage {
public:
    VrxMessage();
    virtual ~VrxMessage();

    VrxMessageHeader header;
    char *payload = nullptr;
    int32_t size = 0;
};

// Owns its payload (allocated with new[]) and frees it when destroyed.
class VrxCommonMessage : public VrxMessage {
public:
    VrxCommonMessage();
    ~VrxCommonMessage() override;
    // Replaces the payload by size zeroed bytes; -1 for a negative size.
    int create_payload(int size);
};

// A message whose payload lives in a block shared by every copy; the last
// holder to go frees it.
class VrxSharedPtrMessage : public VrxMessage {
public:
    // How a payload was allocated.
    enum PayloadAlloc {
        VRX_PAYLOAD_NEW_ARRAY = 0,  // the stack's own new[]
        VRX_PAYLOAD_MALLOC = 1,     // the C allocator
    };

    class __VrxSharedPtr {
    public:
        __VrxSharedPtr();
        virtual ~__VrxSharedPtr();

        char *payload = nullptr;
        int size = 0;
        // Holders besides the first.
        int shared_count = 0;
        int alloc = VRX_PAYLOAD_NEW_ARRAY;
    };

    VrxSharedPtrMessage();
    ~VrxSharedPtrMessage() override;

    // Takes over msg's payload (msg keeps none); -1 when msg is null or this
    // message already holds a payload.
    virtual int create(VrxMessage *msg);
    // Takes over payload (size bytes allocated as alloc says); the header is
    // copied with its length set to size.  -1 when pheader is null or this
    // message already holds a payload.
    virtual int create(VrxMessageHeader *pheader, char *payload, int size, int alloc = VRX_PAYLOAD_NEW_ARRAY);
    // The number of additional holders.
    virtual int count();
    // A new message sharing the payload (null when this one holds none).
    virtual VrxSharedPtrMessage *copy();

private:
    __VrxSharedPtr *m_ptr = nullptr;
};

// The receive state of one chunk stream id.
class VrxChunkStream {
public:
    explicit VrxChunkStream(int _cid);
    virtual ~VrxChunkStream();
    VrxChunkStream(const VrxChunkStream &) = delete;
    VrxChunkStream &operator=(const VrxChunkStream &) = delete;

    // Format of the last chunk basic header.
    char fmt = 0;
    int cid = 0;
    VrxMessageHeader header;
    bool extended_timestamp = false;
    // The message being reassembled (owned).
    VrxCommonMessage *msg = nullptr;
    // Message headers read on this chunk stream.
    int64_t msg_count = 0;
    // Bytes allocated for msg's payload so far (the reader grows it as the
    // chunks arrive).
    int msg_capacity = 0;
};

// ---------------------------------------------------------------------------
// Packets

class VrxPacket {
public:
    VrxPacket();
    virtual ~VrxPacket();

    // Encodes into a new buffer of exactly get_size() bytes; on success stores
    // the size and the buffer (the caller owns it, delete[]); on failure logs,
    // leaves both places untouched and returns the failure.
    virtual int encode(int &size, char *&payload);
    virtual int decode(VrxStream *stream);
    virtual int get_perfer_cid();
    virtual int get_message_type();
    virtual int get_size();
    virtual int encode_packet(VrxStream *stream);
};

class VrxSetChunkSizePacket : public VrxPacket {
public:
    VrxSetChunkSizePacket();
    ~VrxSetChunkSizePacket() override;
    // Fails unless 128 <= chunk size <= 65536.
    int decode(VrxStream *stream) override;
    int get_perfer_cid() override;
    int get_message_type() override;
    int get_size() override;
    int encode_packet(VrxStream *stream) override;

    int32_t chunk_size = 128;
};

class VrxAcknowledgementPacket : public VrxPacket {
public:
    VrxAcknowledgementPacket();
    ~VrxAcknowledgementPacket() override;
    int get_perfer_cid() override;
    int get_message_type() override;
    int get_size() override;
    int encode_packet(VrxStream *stream) override;

    uint32_t sequence_number = 0;
};

class VrxSetWindowAckSizePacket : public VrxPacket {
public:
    VrxSetWindowAckSizePacket();
    ~VrxSetWindowAckSizePacket() override;
    int decode(VrxStream *stream) override;
    int get_perfer_cid() override;
    int get_message_type() override;
    int get_size() override;
    int encode_packet(VrxStream *stream) override;

    int32_t ackowledgement_window_size = 0;
};

class VrxSetPeerBandwidthPacket : public VrxPacket {
public:
    VrxSetPeerBandwidthPacket();
    ~VrxSetPeerBandwidthPacket() override;
    int get_perfer_cid() override;
    int get_message_type() override;
    int get_size() override;
    int encode_packet(VrxStream *stream) override;

    int32_t bandwidth = 0;
    int8_t type = VrxPeerBandwidthDynamic;
};

class VrxUserControlPacket : public VrxPacket {
public:
    VrxUserControlPacket();
    ~VrxUserControlPacket() override;
    int decode(VrxStream *stream) override;
    int get_perfer_cid() override;
    int get_message_type() override;
    // 6, or 10 for set buffer length.
    int get_size() override;
    int encode_packet(VrxStream *stream) override;

    int16_t event_type = 0;
    int32_t event_data = 0;
    // The buffer length in milliseconds of a set-buffer-length event.
    int32_t extra_data = 0;
};

class VrxConnectAppPacket : public VrxPacket {
public:
    VrxConnectAppPacket();
    ~VrxConnectAppPacket() override;
    int decode(VrxStream *stream) override;
    int get_perfer_cid() override;
    int get_message_type() override;
    int get_size() override;
    int encode_packet(VrxStream *stream) override;

    std::string command_name;
    double transaction_id;
    VrxAmf0Object *command_object;
    // Written only when present.
    VrxAmf0Object *args;
};

class VrxConnectAppResPacket : public VrxPacket {
public:
    VrxConnectAppResPacket();
    ~VrxConnectAppResPacket() override;
    int decode(VrxStream *stream) override;
    int get_perfer_cid() override;
    int get_message_type() override;
    int get_size() override;
    int encode_packet(VrxStream *stream) override;

    std::string command_name;
    double transaction_id;
    VrxAmf0Object *props;
    VrxAmf0Object *info;
};

class VrxCallPacket : public VrxPacket {
public:
    VrxCallPacket();
    ~VrxCallPacket() override;
    int decode(VrxStream *stream) override;
    int get_perfer_cid() override;
    int get_message_type() override;
    int get_size() override;
    int encode_packet(VrxStream *stream) override;

    std::string command_name;
    double transaction_id;
    VrxAmf0Any *command_object;
    VrxAmf0Any *arguments;
};

class VrxCallResPacket : public VrxPacket {
public:
    explicit VrxCallResPacket(double _transaction_id);
    ~VrxCallResPacket() override;
    int get_perfer_cid() override;
    int get_message_type() override;
    int get_size() override;
    int encode_packet(VrxStream *stream) override;

    std::string command_name;
    double transaction_id;
    VrxAmf0Any *command_object;
    VrxAmf0Any *response;
};

class VrxCreateStreamPacket : public VrxPacket {
public:
    VrxCreateStreamPacket();
    ~VrxCreateStreamPacket() override;
    int decode(VrxStream *stream) override;
    int get_perfer_cid() override;
    int get_message_type() override;
    int get_size() override;
    int encode_packet(VrxStream *stream) override;

    std::string command_name;
    double transaction_id;
    VrxAmf0Any *command_object;
};

class VrxCreateStreamResPacket : public VrxPacket {
public:
    VrxCreateStreamResPacket(double _transaction_id, double _stream_id);
    ~VrxCreateStreamResPacket() override;
    int decode(VrxStream *stream) override;
    int get_perfer_cid() override;
    int get_message_type() override;
    int get_size() override;
    int encode_packet(VrxStream *stream) override;

    std::string command_name;
    double transaction_id;
    VrxAmf0Any *command_object;
    double stream_id;
};

class VrxCloseStreamPacket : public VrxPacket {
public:
    VrxCloseStreamPacket();
    ~VrxCloseStreamPacket() override;
    int decode(VrxStream *stream) override;

    std::string command_name;
    double transaction_id;
    VrxAmf0Any *command_object;
};

// "releaseStream", "FCPublish" or "FCUnpublish".
class VrxFMLEStartPacket : public VrxPacket {
public:
    VrxFMLEStartPacket();
    ~VrxFMLEStartPacket() override;
    int decode(VrxStream *stream) override;
    int get_perfer_cid() override;
    int get_message_type() override;
    int get_size() override;
    int encode_packet(VrxStream *stream) override;

    static VrxFMLEStartPacket *create_release_stream(const std::string &stream);
    static VrxFMLEStartPacket *create_FC_publish(const std::string &stream);

    std::string command_name;
    double transaction_id;
    VrxAmf0Any *command_object;
    std::string stream_name;
};

class VrxFMLEStartResPacket : public VrxPacket {
public:
    explicit VrxFMLEStartResPacket(double _transaction_id);
    ~VrxFMLEStartResPacket() override;
    int decode(VrxStream *stream) override;
    int get_perfer_cid() override;
    int get_message_type() override;
    int get_size() override;
    int encode_packet(VrxStream *stream) override;

    std::string command_name;
    double transaction_id;
    VrxAmf0Any *command_object;
    VrxAmf0Any *args;
};

class VrxPublishPacket : public VrxPacket {
public:
    VrxPublishPacket();
    ~VrxPublishPacket() override;
    int decode(VrxStream *stream) override;
    int get_perfer_cid() override;
    int get_message_type() override;
    int get_size() override;
    int encode_packet(VrxStream *stream) override;

    std::string command_name;
    double transaction_id;
    VrxAmf0Any *command_object;
    std::string stream_name;
    std::string type;
};

class VrxPausePacket : public VrxPacket {
public:
    VrxPausePacket();
    ~VrxPausePacket() override;
    int decode(VrxStream *stream) override;
    // A player's pause or resume, as the RTMP play client sends it.
    int get_perfer_cid() override;
    int get_message_type() override;
    int get_size() override;
    int encode_packet(VrxStream *stream) override;

    std::string command_name;
    double transaction_id;
    VrxAmf0Any *command_object;
    bool is_pause;
    double time_ms;
};

class VrxPlayPacket : public VrxPacket {
public:
    VrxPlayPacket();
    ~VrxPlayPacket() override;
    int decode(VrxStream *stream) override;
    int get_perfer_cid() override;
    int get_message_type() override;
    int get_size() override;
    int encode_packet(VrxStream *stream) override;

    std::string command_name;
    double transaction_id;
    VrxAmf0Any *command_object;
    std::string stream_name;
    double start;
    double duration;
    bool reset;
};

class VrxPlayResPacket : public VrxPacket {
public:
    VrxPlayResPacket();
    ~VrxPlayResPacket() override;
    int get_perfer_cid() override;
    int get_message_type() override;
    int get_size() override;
    int encode_packet(VrxStream *stream) override;

    std::string command_name;
    double transaction_id;
    VrxAmf0Any *command_object;
    VrxAmf0Object *desc;
};

class VrxOnBWDonePacket : public VrxPacket {
public:
    VrxOnBWDonePacket();
    ~VrxOnBWDonePacket() override;
    int get_perfer_cid() override;
    int get_message_type() override;
    int get_size() override;
    int encode_packet(VrxStream *stream) override;

    std::string command_name;
    double transaction_id;
    VrxAmf0Any *args;
};

class VrxOnStatusCallPacket : public VrxPacket {
public:
    VrxOnStatusCallPacket();
    ~VrxOnStatusCallPacket() override;
    int get_perfer_cid() override;
    int get_message_type() override;
    int get_size() override;
    int encode_packet(VrxStream *stream) override;

    std::string command_name;
    double transaction_id;
    VrxAmf0Any *args;
    VrxAmf0Object *data;
};

class VrxBandwidthPacket : public VrxPacket {
public:
    VrxBandwidthPacket();
    ~VrxBandwidthPacket() override;
    int decode(VrxStream *stream) override;
    int get_perfer_cid() override;
    int get_message_type() override;
    int get_size() override;
    int encode_packet(VrxStream *stream) override;

    virtual bool is_start_play();
    virtual bool is_starting_play();
    virtual bool is_stop_play();
    virtual bool is_stopped_play();
    virtual bool is_start_publish();
    virtual bool is_starting_publish();
    virtual bool is_stop_publish();
    virtual bool is_stopped_publish();
    virtual bool is_finish();
    virtual bool is_final();
    virtual VrxBandwidthPacket *set_command(const std::string &command);

    static VrxBandwidthPacket *create_start_play();
    static VrxBandwidthPacket *create_starting_play();
    static VrxBandwidthPacket *create_playing();
    static VrxBandwidthPacket *create_stop_play();
    static VrxBandwidthPacket *create_stopped_play();
    static VrxBandwidthPacket *create_start_publish();
    static VrxBandwidthPacket *create_starting_publish();
    static VrxBandwidthPacket *create_publishing();
    static VrxBandwidthPacket *create_stop_publish();
    static VrxBandwidthPacket *create_stopped_publish();
    static VrxBandwidthPacket *create_finish();
    static VrxBandwidthPacket *create_final();

    std::string command_name;
    double transaction_id;
    VrxAmf0Any *args;
    VrxAmf0Object *data;
};

class VrxOnStatusDataPacket : public VrxPacket {
public:
    VrxOnStatusDataPacket();
    ~VrxOnStatusDataPacket() override;
    int get_perfer_cid() override;
    int get_message_type() override;
    int get_size() override;
    int encode_packet(VrxStream *stream) override;

    std::string command_name;
    VrxAmf0Object *data;
};

class VrxSampleAccessPacket : public VrxPacket {
public:
    VrxSampleAccessPacket();
    ~VrxSampleAccessPacket() override;
    int get_perfer_cid() override;
    int get_message_type() override;
    int get_size() override;
    int encode_packet(VrxStream *stream) override;

    std::string command_name;
    bool video_sample_access;
    bool audio_sample_access;
};

class VrxOnMetaDataPacket : public VrxPacket {
public:
    VrxOnMetaDataPacket();
    ~VrxOnMetaDataPacket() override;
    int decode(VrxStream *stream) override;
    int get_perfer_cid() override;
    int get_message_type() override;
    int get_size() override;
    int encode_packet(VrxStream *stream) override;

    std::string name;
    VrxAmf0Object *metadata;
};

class VrxOnCustomDataPacket : public VrxPacket {
public:
    VrxOnCustomDataPacket();
    ~VrxOnCustomDataPacket() override;
    int decode(VrxStream *stream) override;
    int get_perfer_cid() override;
    int get_message_type() override;
    int get_size() override;
    int encode_packet(VrxStream *stream) override;

    std::string name;
    VrxAmf0Object *data;
};

class VrxSeekPacket : public VrxPacket {
public:
    VrxSeekPacket();
    ~VrxSeekPacket() override;
    int decode(VrxStream *stream) override;
    int get_perfer_cid() override;
    int get_message_type() override;
    int get_size() override;
    int encode_packet(VrxStream *stream) override;

    std::string command_name;
    double transaction_id;
    VrxAmf0Any *command_object;
    double offset;
};

// ---------------------------------------------------------------------------
// Request and response records

// What a connection learns from its "connect" and "play"/"publish".
// Thread ownership: the connection's worker thread.
class VrxRequest {
public:
    explicit VrxRequest(int handle = 0);
    virtual ~VrxRequest();
    VrxRequest(const VrxRequest &) = delete;
    VrxRequest &operator=(const VrxRequest &) = delete;

    // A new request with the same texts, numbers and a deep copy of args;
    // str_ext_protocal, stream_with_params and token are not copied.
    virtual VrxRequest *copy();
    // Takes over pageUrl, swfUrl, tcUrl and a deep copy of args.
    virtual void update_auth(VrxRequest *req);
    // vhost/app/stream.
    virtual std::string get_stream_url();
    // Cleans host, vhost, app and stream and splits the token off.
    virtual void strip();

    std::string tcUrl;
    std::string pageUrl;
    std::string swfUrl;
    double objectEncoding = 0;
    std::string str_ext_protocal;
    std::string schema;
    std::string vhost;
    std::string host;
    std::string port;
    std::string app;
    std::string param;
    std::string stream;
    std::string stream_with_params;
    std::string token;
    double duration = -1.0;
    // The "connect" arguments, or none.
    VrxAmf0Object *args = nullptr;

    int log_handle = 0;
};

class VrxResponse {
public:
    VrxResponse();
    virtual ~VrxResponse();
    int32_t stream_id = 1;
};

enum VrxRtmpConnType {
    VrxRtmpConnUnknown = 0,
    VrxRtmpConnPlay = 1,
    VrxRtmpConnFMLEPublish = 2,
    VrxRtmpConnFlashPublish = 3,
};

// "Play", "publish(FMLEPublish)", "publish(FlashPublish)" or "Unknown".
std::string vrx_client_type_string(VrxRtmpConnType type);

// ---------------------------------------------------------------------------
// URL and string helpers

void vrx_discovery_tc_url(const std::string &tcUrl, std::string &schema, std::string &host, std::string &vhost,
                          std::string &app, std::string &port, std::string &param);
void vrx_vhost_resolve(std::string &vhost, std::string &app, std::string &param);
std::string vrx_generate_tc_url(const std::string &ip, const std::string &vhost, const std::string &app,
                                const std::string &port, const std::string &param);
// The host itself when it is a dotted IPv4 address, else the first IPv4
// address of a blocking name lookup; "" when the lookup fails.  Blocks: not
// for an event-loop thread.
std::string vrx_dns_resolve(const std::string &host);

// Replaces every occurrence of old_str by new_str; the text unchanged when
// old_str is empty or equals new_str.
std::string vrx_string_replace(const std::string &str, const std::string &old_str, const std::string &new_str);
std::string vrx_string_remove(const std::string &str, const std::string &remove_chars);
std::string vrx_string_trim_end(const std::string &str, const std::string &trim_chars);
std::string vrx_string_trim_start(const std::string &str, const std::string &trim_chars);
bool vrx_string_ends_with(const std::string &str, const std::string &flag);

}  // namespace vrx
