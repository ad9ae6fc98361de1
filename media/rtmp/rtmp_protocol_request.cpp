// The request record of a connection and the tcUrl, host and string helpers.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "rtmp/rtmp_protocol_stack.h"

namespace vrx {

VrxRequest::VrxRequest(int handle) : log_handle(handle) {}

VrxRequest::~VrxRequest()
{
    delete args;
}

VrxRequest *VrxRequest::copy()
{
    VrxRequest *cp = new VrxRequest(log_handle);
    cp->tcUrl = tcUrl;
    cp->pageUrl = pageUrl;
    cp->swfUrl = swfUrl;
    cp->objectEncoding = objectEncoding;
    cp->schema = schema;
    cp->vhost = vhost;
    cp->host = host;
    cp->port = port;
    cp->app = app;
    cp->param = param;
    cp->stream = stream;
    cp->duration = duration;
    if (args != nullptr) {
        cp->args = args->copy()->to_object();
    }
    return cp;
}

void VrxRequest::update_auth(VrxRequest *req)
{
    if (req == nullptr || req == this) {
        return;
    }
    pageUrl = req->pageUrl;
    swfUrl = req->swfUrl;
    tcUrl = req->tcUrl;
    delete args;
    args = nullptr;
    if (req->args != nullptr) {
        args = req->args->copy()->to_object();
    }
}

std::string VrxRequest::get_stream_url()
{
    return vhost + "/" + app + "/" + stream;
}

void VrxRequest::strip()
{
    host = vrx_string_remove(host, "/ \n\r\t");
    vhost = vrx_string_remove(vhost, "/ \n\r\t");
    app = vrx_string_remove(app, " \n\r\t");
    stream = vrx_string_remove(stream, " \n\r\t");

    app = vrx_string_trim_end(app, "/");
    stream = vrx_string_trim_end(stream, "/");
    app = vrx_string_trim_start(app, "/");
    stream = vrx_string_trim_start(stream, "/");

    if (stream_with_params.empty()) {
        stream_with_params = stream;
    }
    size_t pos = stream.find('?');
    if (pos != std::string::npos && pos > 0) {
        stream = stream.substr(0, pos);
    }
    const std::string key = "?token=";
    pos = stream_with_params.find(key);
    if (pos != std::string::npos) {
        token = stream_with_params.substr(pos + key.size());
    }
}

// ---------------------------------------------------------------------------
// URL helpers

void vrx_discovery_tc_url(const std::string &tcUrl, std::string &schema, std::string &host, std::string &vhost,
                          std::string &app, std::string &port, std::string &param)
{
    std::string url = tcUrl;
    size_t pos = url.find("://");
    if (pos != std::string::npos) {
        schema = url.substr(0, pos);
        url = url.substr(pos + 3);
    }
    pos = url.find('/');
    if (pos != std::string::npos) {
        host = url.substr(0, pos);
        url = url.substr(pos + 1);
    }
    port = RTMP_DEFAULT_PORT;
    pos = host.find(':');
    if (pos != std::string::npos) {
        port = host.substr(pos + 1);
        host = host.substr(0, pos);
    }
    app = url;
    vhost = host;
    vrx_vhost_resolve(vhost, app, param);
}

void vrx_vhost_resolve(std::string &vhost, std::string &app, std::string &param)
{
    const std::string original_app = app;
    size_t pos = app.find('?');
    if (pos != std::string::npos) {
        param = app.substr(pos);
    }
    app = vrx_string_replace(app, ",", "?");
    app = vrx_string_replace(app, "...", "?");
    app = vrx_string_replace(app, "&&", "?");
    app = vrx_string_replace(app, "=", "?");

    pos = app.find('?');
    if (pos != std::string::npos) {
        std::string query = app.substr(pos + 1);
        size_t vpos = query.find("vhost?");
        if (vpos != std::string::npos) {
            query = query.substr(vpos + 6);
            if (!query.empty()) {
                vhost = query;
            }
            size_t qpos = vhost.find('?');
            if (qpos != std::string::npos) {
                vhost = vhost.substr(0, qpos);
            }
        }
    }
    // The application keeps its query text; only vhost and param change.
    app = original_app;
}

std::string vrx_generate_tc_url(const std::string &ip, const std::string &vhost, const std::string &app,
                                const std::string &port, const std::string &param)
{
    std::string tcUrl = "rtmp://";
    tcUrl += vhost == RTMP_DEFAULT_VHOST ? ip : vhost;
    if (port != RTMP_DEFAULT_PORT) {
        tcUrl += ":" + port;
    }
    tcUrl += "/" + app + param;
    return tcUrl;
}

std::string vrx_dns_resolve(const std::string &host)
{
    in_addr addr{};
    if (inet_pton(AF_INET, host.c_str(), &addr) == 1) {
        return host;
    }
    if (host.empty()) {
        return "";
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *result = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) {
        return "";
    }
    std::string ip;
    for (addrinfo *ai = result; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addr != nullptr) {
            const uint8_t *b = (const uint8_t *)&((const sockaddr_in *)ai->ai_addr)->sin_addr;
            char text[32];
            snprintf(text, sizeof(text), "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
            ip = text;
            break;
        }
    }
    freeaddrinfo(result);
    return ip;
}

// ---------------------------------------------------------------------------
// String helpers

std::string vrx_string_replace(const std::string &str, const std::string &old_str, const std::string &new_str)
{
    std::string ret = str;
    if (old_str.empty() || old_str == new_str) {
        return ret;
    }
    // The search goes on from where the last replacement was made; when the
    // new text contains the old one it goes on behind the replacement
    // instead, which would otherwise loop for ever.
    const size_t step = new_str.find(old_str) != std::string::npos ? new_str.size() : 0;
    size_t pos = 0;
    while ((pos = ret.find(old_str, pos)) != std::string::npos) {
        ret.replace(pos, old_str.size(), new_str);
        pos += step;
    }
    return ret;
}

std::string vrx_string_remove(const std::string &str, const std::string &remove_chars)
{
    std::string ret;
    ret.reserve(str.size());
    for (char c : str) {
        if (remove_chars.find(c) == std::string::npos) {
            ret.push_back(c);
        }
    }
    return ret;
}

std::string vrx_string_trim_end(const std::string &str, const std::string &trim_chars)
{
    size_t end = str.size();
    while (end > 0 && trim_chars.find(str[end - 1]) != std::string::npos) {
        --end;
    }
    return str.substr(0, end);
}

std::string vrx_string_trim_start(const std::string &str, const std::string &trim_chars)
{
    size_t start = 0;
    while (start < str.size() && trim_chars.find(str[start]) != std::string::npos) {
        ++start;
    }
    return str.substr(start);
}

bool vrx_string_ends_with(const std::string &str, const std::string &flag)
{
    return str.size() >= flag.size() && str.compare(str.size() - flag.size(), flag.size(), flag) == 0;
}

}  // namespace vrx
