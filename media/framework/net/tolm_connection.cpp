/*
 * Gives every stream connection its shared behaviour and leaves the platform's part to the
 * server's ConnectionHost. The configuration, the host and the RSA key are looked up through the
 * server at each use, with stand-by objects for a connection that has none. A token's record goes
 * to the host, and adopt_identity stores the resulting identity, whose link key later marks
 * outgoing HTTP requests and is masked in logs. Requests and usage reports also need a worker, so
 * they have no effect before one is set.
 */
#include "net/tolm_connection.h"

#include <cstring>

#include "base/tolm_log.h"
#include "base/tolm_time.h"
#include "config/tolm_config.h"
#include "net/connection_host.h"
#include "net/http_client.h"
#include "securec.h"
#include "tolm/media_cipher.h"
#include "tolm/ostnet_message.h"
#include "tolm/tolm_message.h"
#include "tolm/tolm_shared_message.h"

std::string mask_token_text(const std::string &token)
{
    // A token of up to 8 characters would be shown whole by the prefix form, so it becomes just
    // "..."; an empty one stays empty, which keeps a missing token visible in the log.
    if (token.size() <= 8) return token.empty() ? token : std::string("...");
    return token.substr(0, 8) + "...";
}

std::string mask_token_url(const std::string &url)
{
    // With "a?token=ABCDEFGHIJ&x=1" the value runs from 8 to the "&" at 18, and the result is
    // "a?token=ABCDEFGH...&x=1". Without a "&" the value reaches to the end of the text.
    size_t p = url.find("token=");
    if (p == std::string::npos) return url;
    p += 6;
    size_t end = url.find('&', p);
    std::string tok = url.substr(p, end == std::string::npos ? std::string::npos : end - p);
    std::string out = url.substr(0, p) + mask_token_text(tok);
    if (end != std::string::npos) out += url.substr(end);
    return out;
}

std::string mask_link_key_in(const std::string &text, const std::string &link_key)
{
    // An empty key matches at every position and its mask is empty too, so the loop below would
    // never advance.
    if (link_key.empty()) return text;
    const std::string masked = mask_token_text(link_key);
    std::string out = text;
    // The search resumes behind the inserted mask. A key such as "." turns into "..." and would
    // otherwise be found again inside its own mask without end.
    for (size_t p = out.find(link_key); p != std::string::npos; p = out.find(link_key, p + masked.size()))
        out.replace(p, link_key.size(), masked);
    return out;
}

std::string TolmConnection::stream_name_log_form() const
{
    return mask_link_key_in(m_identity.stream_name, m_identity.link_key);
}

TolmConnection::TolmConnection(int fd, int log_handle, int conn_type, OwnerRef<TolmServer> server,
                               bool counts_usage)
    : SocketConnection(fd, log_handle, conn_type, server)
{
    TolmConfig &cfg = config();
    // m_create_ms and the server reference belong to the base class, which is already built here,
    // so config() can be used in this body.
    m_usage = UsageMeter(counts_usage, cfg.get_bandwidth_report_interval(), m_create_ms, connection_wall_ms());
    m_service_id = cfg.get_service_id();
}

TolmConnection::~TolmConnection() = default;

TolmConfig &TolmConnection::config() const
{
    // A server that has no configuration object is treated like no server at all, so the returned
    // reference is valid in both cases.
    TolmConfig *cfg = m_server.face() ? m_server.face()->owner_config() : nullptr;
    return cfg ? *cfg : tolm_unconfigured();
}

ConnectionHost &TolmConnection::connection_host() const
{
    ConnectionHost *host = m_server.face() ? m_server.face()->owner_host() : nullptr;
    return host ? *host : default_connection_host();
}

// ---- default virtual operations ----

int TolmConnection::start_client(TolmWorker *, const std::string &, const std::string &, const std::string &,
                                 const std::string &, const std::string &, int, const std::string &)
{
    return 0;
}

// These defaults do nothing and report success, so a subclass overrides just the operations it
// supports. The message given here is neither queued nor deleted.
int TolmConnection::on_message(OstnetSharedPtrMessage *, bool) { return 0; }

int TolmConnection::notify_device_client_offline() { return 0; }

int TolmConnection::notify_device_client_online() { return 0; }

int TolmConnection::notify_device_vod_readble(bool) { return 0; }

bool TolmConnection::check_and_enable_vod_down_talk_readable() { return true; }

int TolmConnection::set_vod_start() { return 0; }

int TolmConnection::set_vod_speed(const std::string &) { return 0; }

int TolmConnection::set_vod_file_seek(int) { return 0; }

int TolmConnection::set_vod_time_seek(uint64_t) { return 0; }

int TolmConnection::sent_vod_over() { return 0; }

int TolmConnection::connect_to_device() { return 0; }

OstnetSharedPtrMessage *TolmConnection::make_media_passwd_message(const std::string &client_public_key,
                                                                  const std::string &passwd)
{
    RsaVerify *rsa = m_server.face() ? m_server.face()->owner_rsa() : nullptr;
    if (!rsa || client_public_key.empty() || passwd.empty()) return nullptr;
    unsigned char out[TOLM_MAX_USER_DATA_LEN];
    // Goes in as the room in the buffer and is read after the call as the length of the sealed
    // password.
    int out_len = (int)sizeof(out);
    if (rsa->crypt_by_3rd_public_key(client_public_key.c_str(), (const unsigned char *)passwd.data(), (int)passwd.size(),
                                     out, out_len) != 0) {
        TOLM_LOG_ERROR(m_log_handle, "crypt_by_3rd_public_key error.");
        return nullptr;
    }
    TolmUserData ud(TOLM_MESSAGE_TYPE_ZUQ_MEDIA_ECRYPT_PASSWD);
    if (!ud.set_user_data((const char *)out, out_len)) return nullptr;
    return tolm_make_shared_message(ud);
}

// ---- stream identity ----

void TolmConnection::TokenParamSync(const TokenParam &param) { connection_host().take_token(*this, param); }

void TolmConnection::adopt_identity(const StreamIdentity &id)
{
    m_identity = id;
    // A key that came with the identity is kept; the server's key fills an empty one.
    if (m_identity.public_key.empty() && m_server.face()) {
        if (RsaVerify *rsa = m_server.face()->owner_rsa()) m_identity.public_key = rsa->get_public_key();
    }
    // Comes last, so that the stream is named from the identity just taken and not from the
    // previous one.
    m_identity.name_stream();
}

char *TolmConnection::generate_jwt_token(const char *claims_json, const char *key, int key_len)
{
    return connection_host().sign_token(m_log_handle, claims_json, key, key_len);
}

int TolmConnection::generate_pull_url(const std::string &)
{
    // The host writes into a local text, so a failure leaves the earlier pull URL in place.
    std::string url;
    if (connection_host().make_pull_url(*this, url) != 0) return -1;
    m_identity.pull_url = url;
    return 0;
}

// Takes ownership of the record whatever the result: it is deleted here on failure and belongs to
// the client on success, so a caller must not touch it afterwards.
int TolmConnection::queue_http_request(HttpClientMsg *msg)
{
    if (!msg) return -1;
    if (!m_worker) {
        delete msg;
        return -1;
    }
    // Filled in before the submit, because the record is no longer ours once the client has
    // accepted it.
    msg->m_conn = this;
    msg->m_conn_id = get_conn_id();
    msg->m_link_key = m_identity.link_key;
    if (!m_worker.face()->owner_submit_http(msg)) {
        delete msg;
        return -1;
    }
    return 0;
}

int TolmConnection::semd_cmd_get_vod_url_by_time()
{
    // The flag picks the request form: false asks by time, true by file. A null record means the
    // host made no request, and nothing is queued.
    HttpClientMsg *msg = connection_host().make_vod_url_request(*this, false);
    return msg ? queue_http_request(msg) : -1;
}

int TolmConnection::semd_cmd_get_vod_url_by_file()
{
    HttpClientMsg *msg = connection_host().make_vod_url_request(*this, true);
    return msg ? queue_http_request(msg) : -1;
}

int TolmConnection::process_http_client_resp(HttpClientResp *resp)
{
    return resp ? connection_host().take_vod_url_answer(*this, *resp) : -1;
}

int TolmConnection::handle_https_resp(const std::string &req_name, const cJSON *data)
{
    return connection_host().take_vod_url(*this, req_name, data);
}

// ---- data usage ----

void TolmConnection::update_collection_info(bool final_report)
{
    // The period is closed against the worker's clock, so without a worker it stays open, even for
    // a final report.
    if (!m_worker) return;
    UsagePeriod period;
    if (m_usage.close_period(m_sent_bytes, m_worker.face()->owner_clock_ms(), final_report, period))
        connection_host().report_usage(*this, period);
}

void TolmConnection::report_usage(bool final_report)
{
    if (m_usage.counts()) update_collection_info(final_report);
}
