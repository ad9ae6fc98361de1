#include "alertdesk/service/clients/clients.h"

#include <nlohmann/json.hpp>

#include "alertdesk/config/config.h"
#include "http_client/http_client.h"
#include "jsonint/json_int.h"
#include "log/log.h"

namespace alertdesk::clients {

using nlohmann::json;
using svc::Error;

namespace {

std::string str(const json &j, const char *k)
{
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
int64_t num(const json &j, const char *k)
{
    auto it = j.find(k);
    return it != j.end() ? qorv::JsonInt<int64_t>(*it).value_or(0) : 0;
}

Error post(const char *tag, const std::string &url, const nlohmann::ordered_json &body, json &reply)
{
    svc::log::Debug(tag, " ", url);
    svc::http_client::HTTPClient cli;
    cli.keys = &config::GetConfig().JWTKeyInterface;
    svc::http_client::RequestResult r = cli.DoRequest("POST", url, nullptr, body, &reply);
    if (r.err.failed()) return r.err;
    if (!reply.is_object()) return Error::New("Error: invalid response");
    return Error();
}

}  // namespace

Error GetTemporaryAKSK(const std::string &addr, const GetTemporaryAKSKReq &req, GetTemporaryAKSKResp &resp)
{
    nlohmann::ordered_json body;
    body["device_id"] = req.device_id;
    body["need_aksk"] = req.need_aksk;
    body["need_encrypt"] = req.need_encrypt;
    json reply;
    Error err = post("[ArchivistClient] GetTemporaryAKSK",
                     "http://" + addr + "/v1/paas/archivist/recordings/get_temporary_aksk", body, reply);
    if (err.failed()) return err;
    resp.code = num(reply, "code");
    resp.msg = str(reply, "msg");
    auto d = reply.find("data");
    if (d != reply.end() && d->is_object()) {
        resp.data.security_token = str(*d, "security_token");
        resp.data.ak = str(*d, "ak");
        resp.data.sk = str(*d, "sk");
        resp.data.file_path = str(*d, "file_path");
        resp.data.endpoint = str(*d, "endpoint");
        resp.data.bucket_name = str(*d, "bucket_name");
        resp.data.vosq_provider = str(*d, "vosq_provider");
        resp.data.expire_time = num(*d, "expire_time");
        auto e = d->find("encrypt");
        if (e != d->end() && e->is_object()) {
            resp.data.encrypt.iv = str(*e, "iv");
            resp.data.encrypt.key = str(*e, "key");
            resp.data.encrypt.encrypted_key = str(*e, "encrypted_key");
            resp.data.encrypt.metadata_key_name_encrypted_key = str(*e, "metadata_key_name_encrypted_key");
            resp.data.encrypt.metadata_key_name_iv = str(*e, "metadata_key_name_iv");
        }
    }
    return Error();
}

Error GetPicUploadURL(const std::string &addr, const GetPicUploadURLReq &req, GetPicUploadURLResp &resp)
{
    nlohmann::ordered_json body;
    body["file_name"] = req.file_name;
    body["storage_days"] = req.storage_days;
    body["need_encrypt"] = req.need_encrypt;
    json reply;
    Error err = post("[OrvaneClient] GetPicUploadURL", "http://" + addr + "/v1/paas/orvane/get_pic_upload_url", body,
                     reply);
    if (err.failed()) return err;
    resp.code = num(reply, "code");
    resp.msg = str(reply, "msg");
    auto d = reply.find("data");
    if (d != reply.end() && d->is_object()) {
        resp.data.pic_upload_url = str(*d, "pic_upload_url");
        resp.data.pic_download_url = str(*d, "pic_download_url");
        resp.data.encrypt_iv = str(*d, "encrypt_iv");
        resp.data.working_key = str(*d, "working_key");
        resp.data.encrypted_working_key = str(*d, "encrypted_working_key");
        resp.data.encrypt_key_ciphertext_metakey = str(*d, "encrypt_key_ciphertext_metakey");
        resp.data.encrypt_iv_metakey = str(*d, "encrypt_iv_metakey");
    }
    return Error();
}

}  // namespace alertdesk::clients
