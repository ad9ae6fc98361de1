// Randomized input for the Tolm reader and every message decoder.
//
// The stream is read once whole and once cut into pieces chosen by the
// input; both must give the same messages.  Every message that decodes and
// encodes again must decode from its own encoding and encode to the same
// bytes once more.  The payload of a 0x0103 message also goes through the
// media password record parser, as the plaintext of a decryption would.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tolm/media_cipher.h"
#include "tolm/tolm_message.h"
#include "tolm/tolm_reader.h"

namespace {

// Unlike assert, the trap also fires in builds that define NDEBUG, so a broken rule ends the run
// as a crash the fuzzer can record.
void check(bool ok)
{
    if (!ok) __builtin_trap();
}

// The encoder hands back an array that is released here with delete[] once its bytes are copied. A
// failed encoding gives an empty string, so callers must look at ok and not at the length.
std::string encode(TolmMessage &m, bool *ok)
{
    char *buf = nullptr;
    int len = 0;
    *ok = m.encoder(buf, len);
    std::string s = *ok ? std::string(buf, (size_t)len) : std::string();
    delete[] buf;
    return s;
}

// Takes one message as the reader cut it, header included, so a header that does not decode or a
// length other than 6 plus the payload is a reader error and not bad input.
void exercise_message(const char *msg, int len)
{
    TolmMessageHeader h;
    check(TolmMessage::decode_header(msg, len, &h));
    check((uint32_t)len == 6 + h.nPayloadLength);

    // Decode from an exactly sized copy so that over-reads are caught.
    std::unique_ptr<char[]> copy(new char[(size_t)len]);
    memcpy(copy.get(), msg, (size_t)len);

    std::unique_ptr<TolmMessage> m(TolmMessage::create_by_type(h.nMsgType));
    if (!m) return;  // skipped by its length, like a receiver does
    if (!m->decoder(copy.get(), len)) return;

    // The same decode with the header given separately.
    std::unique_ptr<TolmMessage> m2(TolmMessage::create_by_type(h.nMsgType));
    // m2 cannot be null, since the same type has just produced m. Input the one-buffer form
    // accepted must be accepted in this form too, where the pointer starts at the payload and the
    // length leaves out the six header bytes.
    check(m2->decoder(copy.get() + 6, len - 6, &h));

    if (h.nMsgType == TOLM_MESSAGE_TYPE_ZUQ_MEDIA_ECRYPT_PASSWD || h.nMsgType == TOLM_MESSAGE_TYPE_ZUQ_USER_MSG) {
        int n = 0;
        const char *data = static_cast<TolmUserData *>(m.get())->get_user_data(n);
        check(n >= 0 && n <= TOLM_MAX_USER_DATA_LEN);
        // The parser gets a writable copy of its own, so nothing it does to the text can change
        // the message that is encoded again below.
        std::unique_ptr<char[]> text(new char[(size_t)n + 1]);
        memcpy(text.get(), data, (size_t)n);
        CipherInfo_t info{};
        if (qlmedia_parse_cipher(text.get(), n, &info) == 0) {
            // A length of -1 is a legal value, as in the aframe_len of the seed record; anything
            // lower must have been refused by the parser.
            check(info.iframe_len >= -1 && info.pframe_len >= -1 && info.aframe_len >= -1);
        }
    }
    if (h.nMsgType == TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME) {
        const ZuqFrameInfo &fi = static_cast<TolmFrameData *>(m.get())->get_frame_info();
        const unsigned char *start = (const unsigned char *)copy.get() + 6;
        // The frame pointer refers into copy and not to storage of the message, so copy has to
        // outlive m. Being declared first, it is destroyed last.
        check(fi.pData >= start && fi.pData + fi.frameLen <= start + h.nPayloadLength);
    }

    bool ok = false;
    std::string once = encode(*m, &ok);
    // Decoding may accept a message that the encoder refuses; that is no failure, there is just
    // nothing left to compare.
    if (!ok) return;
    std::unique_ptr<TolmMessage> again(TolmMessage::create_by_type(h.nMsgType));
    check(again->decoder(once.data(), (int)once.size()));
    bool ok2 = false;
    std::string twice = encode(*again, &ok2);
    // The comparison is between the two encodings, not with the input, which may spell the same
    // content differently.
    check(ok2 && twice == once);
}

std::vector<std::string> read_all(const uint8_t *data, size_t size, const uint8_t *cuts, size_t ncuts,
                                  bool *broken)
{
    TolmMessageReader reader;
    std::vector<std::string> out;
    size_t pos = 0;
    size_t ci = 0;
    while (pos < size) {
        size_t n = size - pos;
        if (ncuts > 0) {
            // The 1 + keeps a piece from being empty, which would loop forever. Pieces are 1 to 37
            // bytes: for a first input byte of 0x5a the pattern is 90, 121, 11, 165, giving pieces
            // of 17, 11, 12 and 18 bytes, then 17 again.
            n = 1 + cuts[ci % ncuts] % 37;
            ++ci;
            if (n > size - pos) n = size - pos;
        }
        // A refused feed ends the reading; the messages found so far are still returned and
        // compared.
        if (reader.feed((const char *)data + pos, (int)n) != 0) break;
        pos += n;
        TolmMessageHeader h;
        // msg and len are set by next, and the bytes are copied into out before the reader is
        // called again.
        const char *msg;
        int len;
        while (reader.next(&h, &msg, &len) == 1) out.emplace_back(msg, (size_t)len);
    }
    *broken = reader.broken();
    return out;
}

// Puts a byte in front because LLVMFuzzerTestOneInput takes the first byte for the cut pattern;
// without it the message would lose the start of its header.
void push(std::vector<std::vector<uint8_t>> *out, const std::string &s)
{
    std::vector<uint8_t> v;
    v.push_back(0x5a);  // cut pattern byte
    v.insert(v.end(), s.begin(), s.end());
    out->push_back(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    // The first byte picks how the second reading cuts the stream.
    const uint8_t pattern[4] = {data[0], (uint8_t)(data[0] * 7 + 3), (uint8_t)(data[0] >> 3), (uint8_t)~data[0]};
    const uint8_t *stream = data + 1;
    const size_t n = size - 1;

    // The result is ignored: this call only has to survive arbitrary bytes without reading past n.
    TolmMessageHeader h;
    (void)tolm_peek_message((const char *)stream, (int)n, &h);

    bool broken_whole = false, broken_cut = false;
    auto whole = read_all(stream, n, nullptr, 0, &broken_whole);
    auto cut = read_all(stream, n, pattern, 4, &broken_cut);
    check(whole == cut);
    check(broken_whole == broken_cut);
    // Going through one list is enough, as the cut reading has just been shown equal.
    for (const auto &m : whole) exercise_message(m.data(), (int)m.size());
    return 0;
}

// Gives the fuzzer valid messages to mutate, one input per message and a last one with them all in
// a row, so that pieces also run across message boundaries.
extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    std::string all;
    auto add = [&](TolmMessage &m) {
        bool ok = false;
        std::string s = encode(m, &ok);
        // A message that does not encode is left out of both the single inputs and the joined one.
        if (!ok) return;
        push(out, s);
        all += s;
    };
    TolmMessagePayloadHandshakeReq hs;
    hs.set_paly_mode("live", 4);
    hs.set_stream_name("34020000001320000001", 20);
    hs.set_jwt_token("eyJhbGciOiJIUzI1NiJ9.e30.sig", 28);
    hs.set_role(1);
    hs.set_public_key("-----BEGIN RSA PUBLIC KEY-----\nMIIB\n-----END RSA PUBLIC KEY-----\n", 66);
    add(hs);
    TolmMessagePayloadRes res;
    add(res);
    TolmUserData pw(TOLM_MESSAGE_TYPE_ZUQ_MEDIA_ECRYPT_PASSWD);
    // The record is stored as plain text because exercise_message passes the user data to the
    // parser without decrypting it.
    const std::string rec =
        "{\"encrypt_enable\":1,\"encrypted_key\":\"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4\","
        "\"iv\":\"000102030405060708090a0b0c0d0e0f\",\"iframe_len\":128,\"pframe_len\":0,\"aframe_len\":-1}";
    pw.set_user_data(rec.data(), (int)rec.size());
    add(pw);
    static unsigned char frame[64];
    for (size_t i = 0; i < sizeof(frame); ++i) frame[i] = (unsigned char)i;
    TolmFrameData key;
    key.set_frame_info(250, frame, sizeof(frame), 0, 1000);
    ZuqEncodeInfo info{};
    info.infoType = 3;
    info.VideoInfo.codecType = 1;
    info.VideoInfo.frameRateNum = 25;
    info.VideoInfo.frameRateDen = 1;
    info.VideoInfo.width = 640;
    info.VideoInfo.height = 480;
    info.AudioInfo.codecType = 1;
    key.set_encoder_info(info);
    add(key);
    TolmFrameData audio;
    audio.set_frame_info(249, frame, 32, 0, 1040);
    // The key frame is already encoded with EncryptType 0, so changing the shared info here
    // affects the audio frame alone.
    info.EncryptInfo.EncryptType = 1;
    audio.set_encoder_info(info);
    add(audio);
    TolmMessagePayloadPlaybackSpeedReq speed;
    speed.set_plaback_speed("1/8", 3);
    add(speed);
    TolmMessagePayloadPlaybackStartTimeReq st;
    // Too large for 32 bits, so the seed covers the full 64-bit field.
    st.set_playback_start_pos(1700000000123ULL);
    add(st);
    TolmMessagePayloadPlaybackProgressInfo prog;
    prog.set_playback_cur_date_time(1700000000000ULL);
    add(prog);
    TolmMessageTalkStartResp talk;
    talk.set_talk_param("{\"audio_codec\":1}", 17);
    add(talk);
    TolmMessageEventNotify ev(0x030F);
    // 783 is 0x030F in decimal, so the event value matches the message type.
    ev.set_notify_event(783);
    add(ev);
    TolmMessageHeartBeatPing ping;
    ping.set_heart_beat(30);
    add(ping);
    TolmMessagePayloadLiveReqIFrame iframe;
    add(iframe);
    TolmMessageVodDownReady ready;
    ready.set_vod_down_file_describ("ok", 2);
    add(ready);
    push(out, all);
    return out->size();
}
