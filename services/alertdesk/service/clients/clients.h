// Clients of the recording service (`archivist`) and the picture service
// (`Orvane`): the upload credentials and paths of an alarm's recording and
// picture.  Both POST JSON with this service's bearer token (signed under the
// interface key, `qorvIss` "alertdesk") over plain HTTP to the internal
// address the configuration names, 3 s to connect and 30 s for the reply.
// A transport failure, a status other than 200, an empty or undecodable
// reply is an error; the caller also treats a `code` other than 1000 as one.
//
// Threads: stateless; each call makes its own connection.
#pragma once

#include <cstdint>
#include <string>

#include "utils/error.h"

namespace alertdesk::clients {

struct GetTemporaryAKSKReq {
    std::string device_id;
    bool need_aksk = false;
    bool need_encrypt = false;
};

struct encryptInfo {
    std::string iv, key, encrypted_key, metadata_key_name_encrypted_key, metadata_key_name_iv;
};

struct GetTemporaryAKSKResp {
    int64_t code = 0;
    std::string msg;
    struct {
        std::string security_token, ak, sk, file_path, endpoint, bucket_name, vosq_provider;
        int64_t expire_time = 0;
        encryptInfo encrypt;
    } data;
};

struct GetPicUploadURLReq {
    std::string file_name;
    int64_t storage_days = 0;
    bool need_encrypt = false;
};

struct GetPicUploadURLResp {
    int64_t code = 0;
    std::string msg;
    struct {
        std::string pic_upload_url, pic_download_url, encrypt_iv, working_key, encrypted_working_key,
            encrypt_key_ciphertext_metakey, encrypt_iv_metakey;
    } data;
};

// `addr` is host:port of the service.
svc::Error GetTemporaryAKSK(const std::string &addr, const GetTemporaryAKSKReq &req, GetTemporaryAKSKResp &resp);
svc::Error GetPicUploadURL(const std::string &addr, const GetPicUploadURLReq &req, GetPicUploadURLResp &resp);

}  // namespace alertdesk::clients
