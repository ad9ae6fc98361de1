#include "bridge_source.h"

#include <new>

#include "base/tolm_log.h"
#include "bridge_feed.h"
#include "bridge_session.h"
#include "bridge_worker.h"
#include "media_session/stream_manager.h"
#include "tolm/ostnet_message.h"
#include "tolm/zuq_frame.h"

namespace Brakmont {

::Source *BridgeSource::create(const std::string &play_mode, const std::string &stream_key, ::TolmWorker *worker)
{
    return new (std::nothrow) BridgeSource(play_mode, stream_key, worker);
}

BridgeSource::BridgeSource(const std::string &play_mode, const std::string &stream_key, ::TolmWorker *worker)
    : ::TransportSource(play_mode, stream_key, worker), m_hub_id(transport_next_feed_id())
{
    if (auto *w = dynamic_cast<BridgeWorker *>(m_worker)) w->register_hub(m_hub_id, this);
}

BridgeSource::~BridgeSource()
{
    drop_responder();
    if (m_feed) m_feed->detach();
    if (m_source && m_release_at_ms == 0) m_source->NotifyDestroy();
    m_source.reset();
    set_in_service(false);
    release_retired(UINT64_MAX);
    if (auto *w = dynamic_cast<BridgeWorker *>(m_worker)) w->unregister_hub(m_hub_id);
}

void BridgeSource::set_in_service(bool on)
{
    if (on == m_in_service) return;
    m_in_service = on;
    if (auto *w = dynamic_cast<BridgeWorker *>(m_worker)) w->count_in_service(on ? 1 : -1);
}

void BridgeSource::restart()
{
    if (m_source) m_retired.push_back(Retired{m_release_at_ms, std::move(m_source)});
    m_source.reset();
    m_feed.reset();
    m_release_at_ms = 0;
    m_trace_sent = false;
    m_talk = TalkChunker();
    m_info = SessionInfo();
    auto *w = dynamic_cast<BridgeWorker *>(m_worker);
    if (w) w->unregister_hub(m_hub_id);
    m_hub_id = transport_next_feed_id();
    if (w) w->register_hub(m_hub_id, this);
}

void BridgeSource::release_retired(uint64_t now_ms)
{
    auto *w = dynamic_cast<BridgeWorker *>(m_worker);
    for (auto it = m_retired.begin(); it != m_retired.end();) {
        if (now_ms < it->release_at_ms) {
            ++it;
            continue;
        }
        if (w && w->tasks()) w->tasks()->UnregisterResponder(m_stream_name, it->source.get());
        it = m_retired.erase(it);
    }
}

int BridgeSource::client_passwd_msg(::TolmConnection *client, OstnetSharedPtrMessage **out)
{
    // The foreign sources' streams are not encrypted.
    (void)client;
    if (out) *out = nullptr;
    return 0;
}

void BridgeSource::drop_responder()
{
    auto *w = dynamic_cast<BridgeWorker *>(m_worker);
    if (m_source && w && w->tasks()) w->tasks()->UnregisterResponder(m_stream_name, m_source.get());
}

bool BridgeSource::join(BridgeTolmSession *session, const SessionInfo &info)
{
    // The key's last stream has stopped and its source waits for its
    // release: the session starts the key's next stream beside it.
    if (m_release_at_ms != 0) restart();
    if (!add_client(session)) return false;
    if (m_feed) m_feed->client_joined();
    if (m_source) {
        m_source->SetTrace(&TolmTraceInfo::conn_req_recv_time, session->conn_req_recv_time());
        return true;
    }
    auto *w = dynamic_cast<BridgeWorker *>(m_worker);
    if (!w) return false;
    m_info = info;
    m_feed = std::make_shared<BridgeFeed>(w, m_stream_name, m_hub_id, w->tasks());
    m_feed->client_joined();
    m_source = w->sources()(get_log_handle(), info, *m_feed);
    if (!m_source) {
        TOLM_LOG_ERROR(get_log_handle(), "[%d] MediaStream::Start source alloc error", get_log_handle());
        del_client(session);
        return false;
    }
    m_source->SetTrace(&TolmTraceInfo::conn_req_recv_time, session->conn_req_recv_time());
    // The answers of its unitdesk requests come back to it.
    if (w->tasks()) w->tasks()->RegisterResponder(m_stream_name, m_source);
    if (m_source->Start(info) < 0) {
        TOLM_LOG_ERROR(get_log_handle(), "[%d] MediaStream::Start source start error:-1", get_log_handle());
        // What the source reported as it failed (its refusal notice) reaches
        // the session first; then the source goes at once.
        w->dispatch_inbox();
        del_client(session);
        m_feed->detach();
        m_source->NotifyDestroy();
        drop_responder();
        m_source.reset();
        m_feed.reset();
        return false;
    }
    set_in_service(true);
    return true;
}

void BridgeSource::leave(BridgeTolmSession *session)
{
    if (del_client(session) && client_count() == 0) m_last_client_ms = m_worker ? m_worker->get_current_ms() : 0;
}

void BridgeSource::on_feed(BridgeEntry &e)
{
    switch (e.kind) {
    case BridgeEntry::MESSAGE:
        if (e.msg) send_to_all_client(e.msg.get(), false);
        break;
    case BridgeEntry::FRAME:
        if (e.frame) send_to_all_client(e.frame->Shared(), e.key_frame);
        break;
    case BridgeEntry::NO_DROP:
        for_each_client([](::TolmConnection *c) { static_cast<BridgeTolmSession *>(c)->set_no_drop_frames(); });
        break;
    case BridgeEntry::TRACE:
        for_each_client([&](::TolmConnection *c) { static_cast<BridgeTolmSession *>(c)->send_trace(e.text); });
        break;
    }
}

int BridgeSource::play_speed(const std::string &speed, int extra)
{
    return m_source ? m_source->PushCmdPlaySpeed(speed, extra) : -1;
}

int BridgeSource::play_skip(int pos) { return m_source ? m_source->PushCmdPlaySkip(pos) : -1; }

int BridgeSource::play_start_time(uint64_t start, uint64_t start_date)
{
    return m_source ? m_source->PushCmdPlayStartTime(start, start_date) : -1;
}

int BridgeSource::talk_start(const std::string &req) { return m_source ? m_source->PushCmdTalkStart(req) : -1; }

int BridgeSource::talk_stop(const std::string &req)
{
    if (!m_source) return -1;
    flush_talk(FRAME_TYPE_A);  // the end of the talk before its stop
    return m_source->PushCmdTalkStop(req);
}

int BridgeSource::req_iframe(const std::string &req) { return m_source ? m_source->PushCmdReqIframe(req) : -1; }

int BridgeSource::event_to_source(int event, int code) { return m_source ? m_source->PushEvent(event, code) : -1; }

void BridgeSource::flush_talk(int type)
{
    if (!m_source) return;
    m_talk.flush([&](const uint8_t *piece, size_t n, uint32_t ts) { m_source->PushFrame(type, piece, (int)n, ts); });
}

int BridgeSource::talk_audio(int type, const unsigned char *data, int len, uint64_t ts)
{
    if (!m_source) return -1;
    if (ts != 0) {
        // Audio held from frames without a time stamp comes before this one.
        flush_talk(type);
        return m_source->PushFrame(type, data, len, ts);
    }
    if (len <= 0 || data == nullptr) return 0;
    m_talk.push(data, (size_t)len,
                [&](const uint8_t *piece, size_t n, uint32_t t) { m_source->PushFrame(type, piece, (int)n, t); });
    return 0;
}

bool BridgeSource::check(uint64_t now_ms)
{
    release_retired(now_ms);
    if (m_release_at_ms != 0) {
        if (now_ms < m_release_at_ms) return false;
        drop_responder();
        m_source.reset();
        return m_retired.empty();
    }
    bool stop = m_source && m_source->GetSourceStatus() == SOURCE_STATE_ENDED;
    if (!stop && client_count() == 0)
        stop = m_info.mode != PlayMode::live || now_ms - m_last_client_ms > kLiveReserveMs;
    if (!stop) return false;
    TOLM_LOG_INFO(get_log_handle(), "[%d] Stop mediaStream linkid:%s", get_log_handle(),
                  stream_key_log_form(m_stream_name).c_str());
    if (m_feed) m_feed->detach();
    set_in_service(false);
    uint64_t delay = 0;
    if (m_source) {
        m_source->NotifyDestroy();
        delay = (uint64_t)m_source->GetDelayReleaseMillisecond();
    }
    for_each_client([](::TolmConnection *c) { static_cast<BridgeTolmSession *>(c)->detach_stream(); });
    m_release_at_ms = now_ms + delay + 1;
    return false;
}

bool BridgeSource::is_device_online() const
{
    return m_source && m_release_at_ms == 0 && m_source->GetSourceStatus() == SOURCE_STATE_RUNNING;
}

uint32_t BridgeSource::talk_codec() const { return m_feed ? m_feed->talk_codec() : 0; }

bool BridgeSource::is_idle() const { return client_count() == 0 && !m_source && m_retired.empty(); }

}  // namespace Brakmont
