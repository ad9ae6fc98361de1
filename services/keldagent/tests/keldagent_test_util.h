// Helpers of the KeldAgent tests: a deployment's root-key material, the real
// KeldTools and KeldAgent programs as child processes, a raw unix-socket
// exchange (all from the test support library), fields made in-process and
// bearer tokens as the media servers send them.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "keldagent/service/rpc/key_generator.h"
#include "keldagent/utils/keld_cipher.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/test_env.h"
#include "utils/crypto.h"
#include "utils/jwt.h"
#include "utils/time_format.h"

namespace keldtest {

// The launcher helpers live in the test support library; these are the
// names the agent's tests use.
using RootKeyMaterial = qorv::test::RootKeyMaterial;
using Proc = qorv::test::ChildProcess;

inline std::string RandomComponent(size_t n = 128) { return qorv::test::random_component(n); }

// A text in the root-key field form under the root key of (c1, c2, c3,
// salt), the way KeldTools writes it (in-process, for tests that need many).
inline std::string RootField(const std::string &c1, const std::string &c2, const std::string &c3,
                             const std::string &salt, const std::string &plain, bool withCheck = true)
{
    keld::rpc::keyGenertor g;
    if (g.init(c1, c2, c3, salt).failed()) return "";
    std::string iv;
    if (svc::utils::GenRandStringBytes(16, iv).failed()) return "";
    std::string cipher;
    if (g.encrytDataByRootKey(plain, iv, cipher).failed()) return "";
    std::string text = keld::utils::Base64URLEncode(iv) + "." + keld::utils::Base64URLEncode(cipher);
    if (withCheck) text += "." + keld::rpc::RootKeyCheckText(plain);
    return text;
}
inline std::string RootField(const RootKeyMaterial &k, const std::string &plain)
{
    return RootField(k.component1, k.component2, k.component3, k.salt, plain);
}

inline std::string RunCapture(const std::vector<std::string> &args, int *status, const std::string &input = "",
                              bool merge = false)
{
    return qorv::test::run_capture(args, status, input, merge);
}

// A configuration field made by the real KeldTools (its one output line).
inline std::string ToolEncrypt(const RootKeyMaterial &k, const std::string &plain)
{
    return qorv::test::keldtools_encrypt(k, plain);
}
// The same with another component 1 and salt (a master key's value in a
// key namespace, or a field of another namespace).
inline std::string ToolEncryptWith(const RootKeyMaterial &k, const std::string &c1, const std::string &salt,
                                   const std::string &plain)
{
    RootKeyMaterial other = k;
    other.component1 = c1;
    other.salt = salt;
    return ToolEncrypt(other, plain);
}

inline bool WaitForSocket(const std::string &path, int ms) { return qorv::test::wait_for_unix_socket(path, ms); }
inline int ConnectUnix(const std::string &path) { return qorv::test::connect_unix(path); }
inline std::string ReadToClose(int fd, int ms, bool *closed = nullptr)
{
    return qorv::test::read_to_close(fd, ms, closed);
}
inline std::string RawExchange(const std::string &path, const std::string &bytes, int ms = 5000, bool *closed = nullptr)
{
    return qorv::test::raw_unix_exchange(path, bytes, ms, closed);
}

// A bearer token as the media servers send it.
inline std::string Token(const std::string &key, int expiresIn = 60, const std::string &issuer = "playhub")
{
    time_t now = time(nullptr);
    nlohmann::json claims;
    claims["qorvExp"] = svc::utils::FormatRFC3339Local(now + expiresIn);
    claims["qorvIat"] = svc::utils::FormatRFC3339Local(now);
    claims["qorvIss"] = issuer;
    std::string token;
    svc::utils::JwtCreateToken(key, claims, token);
    return token;
}

// The python3 client that is not ours: sends one JSON line to the socket
// and prints the whole reply (until the agent closes).
inline const char *kPythonClient = R"PY(
import socket, sys
path, line = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(10)
s.connect(path)
s.sendall(line.encode() + b"\n")
data = b""
while True:
    chunk = s.recv(4096)
    if not chunk:
        break
    data += chunk
sys.stdout.write(data.decode())
)PY";

}  // namespace keldtest
