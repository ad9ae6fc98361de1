// A stand-in for the device registry fleetreg, for tests of the gateway,
// until the registry itself is built.
//
// It serves, over plain HTTP on a free port of 127.0.0.1, the registry's two
// routes that the gateway calls:
//
//   POST /v1/paas/fleetreg/auth/{device_id}     body: the REGISTER check
//        {"DeviceID", "sip_server_ip", "sip_server_port", "algorithm",
//         "user_name", "realm", "uri", "nonce", "response", "access_protocol"}
//   POST /v1/paas/fleetreg/device/get_device_info/{device_id}
//
// and answers the envelope {"code", "msg", "data"}: 1000 on success, 1005
// "Request parameters formatting error" for a body that is not JSON, 1010
// "Unknown access protocol" for another protocol than the device's own
// ("T28181" unless it was added with another, and for unknown devices), 1002
// "Device not exist" for a device it does not hold, 1009 "Device password
// error" for a wrong digest.  The digest is the SIP one: MD5 (also when the
// algorithm is empty) or SHA-256, response = H(H(user:realm:password):nonce:
// H("REGISTER":uri)), compared without regard to case.  A device whose
// authentication is off is accepted without comparison.
//
// With a bearer secret set, "Authorization: Bearer <JWT>" must verify under
// it (HS256, a qorvExp RFC 3339 text not passed); otherwise 401.  Every
// request is recorded; a test can make the stand-in hold its answers until
// released (a registry that does not answer) or answer another status.
//
// Threads: the server answers on its own threads; every public method may
// be called from any thread.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
}

namespace qorv::test {

struct FleetregDevice {
    std::string password;
    bool enable_auth = true;
    std::string stream_transport_mode = "UDP";
    // The protocol its REGISTER check must name (a lower platform of the
    // platform gateway: "GBCascadePlatform").
    std::string access_protocol = "T28181";
    std::vector<std::pair<int64_t, std::string>> channels;  // index, channel id
};

struct FleetregRequest {
    std::string path;
    std::string device_id;  // the path's last segment
    std::string authorization;
    std::string body;
    nlohmann::json json;  // null when the body is not JSON
};

// The SIP digest response (lower-case hex) as a device computes it.
std::string sip_digest_response(const std::string &algorithm, const std::string &user, const std::string &realm,
                                const std::string &password, const std::string &method, const std::string &uri,
                                const std::string &nonce);

class FakeFleetreg {
public:
    FakeFleetreg();
    ~FakeFleetreg();
    FakeFleetreg(const FakeFleetreg &) = delete;
    FakeFleetreg &operator=(const FakeFleetreg &) = delete;

    // Listens on 127.0.0.1 (any free port); 0, or -1.
    int start();
    void stop();
    int port() const { return m_port; }
    // "127.0.0.1:port"
    std::string address() const;

    void set_bearer_secret(const std::string &secret);
    void add_device(const std::string &id, const FleetregDevice &device);
    // Every answer with this HTTP status instead (0: normal answers).
    void set_status_override(int status);
    // Answers wait until release() (or stop()).
    void hold();
    void release();

    std::vector<FleetregRequest> requests() const;
    // Waits until `n` requests arrived.
    bool wait_requests(size_t n, int ms) const;

private:
    void answer(const std::string &route, const std::string &id, const std::string &auth, const std::string &body,
                int &status, std::string &out);

    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = -1;
    mutable std::mutex m_mu;
    mutable std::condition_variable m_cv;
    std::string m_secret;
    std::map<std::string, FleetregDevice> m_devices;
    int m_status = 0;
    bool m_hold = false;
    bool m_stopping = false;
    std::vector<FleetregRequest> m_requests;
};

}  // namespace qorv::test
