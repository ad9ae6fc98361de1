#include "net/http_client.h"

HttpClientMsg::HttpClientMsg() = default;
HttpClientMsg::~HttpClientMsg() = default;

HttpClient::HttpClient(int log_tag) : m_log_tag(log_tag) {}

HttpClient::~HttpClient()
{
    for (HttpClientMsg *m : m_new_msgs) delete m;
    m_new_msgs.clear();
    for (HttpClientResp *r : m_resps) delete r;
    m_resps.clear();
}

int HttpClient::init() { return 0; }

void HttpClient::add_new_msg(HttpClientMsg *msg)
{
    if (!msg) return;
    TolmAutoLock lock(m_lock);
    if (m_stop) {
        delete msg;
        return;
    }
    msg->m_client = this;
    m_new_msgs.push_back(msg);
}

void HttpClient::get_resp_msgs(std::list<HttpClientResp *> &out)
{
    TolmAutoLock lock(m_lock);
    out.splice(out.end(), m_resps);
}

void HttpClient::take_new_msgs(std::list<HttpClientMsg *> &out)
{
    TolmAutoLock lock(m_lock);
    out.splice(out.end(), m_new_msgs);
}

void HttpClient::add_resp_msg(HttpClientResp *resp)
{
    if (!resp) return;
    TolmAutoLock lock(m_lock);
    m_resps.push_back(resp);
}

void HttpClient::stop()
{
    TolmAutoLock lock(m_lock);
    m_stop = true;
}

size_t HttpClient::pending_msg_count()
{
    TolmAutoLock lock(m_lock);
    return m_new_msgs.size();
}
