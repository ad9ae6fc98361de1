#include "service/media_password_packager/media_password_packager.h"

#include <mutex>

#include "config/keld_agent_client.h"

namespace vodserve::media_password_packager {

namespace {
std::mutex g_mu;
MediaPasswordPackagerWrapper::KeySource &defaultSource()
{
    static auto *s = new MediaPasswordPackagerWrapper::KeySource([] { return svc::config::GetMasterKeyList(); });
    return *s;
}
}  // namespace

void SetDefaultKeySource(MediaPasswordPackagerWrapper::KeySource keys)
{
    std::lock_guard<std::mutex> l(g_mu);
    defaultSource() = std::move(keys);
}

MediaPasswordPackagerWrapper::MediaPasswordPackagerWrapper()
{
    std::lock_guard<std::mutex> l(g_mu);
    m_keys = defaultSource();
}

svc::Error MediaPasswordPackagerWrapper::AESDecrypt(const std::string &cipher, std::string &plain) const
{
    size_t parts = 1;
    for (char c : cipher) parts += c == '.';
    if (parts != 4) return svc::Error::New("invalid media_password_cipher");
    archivist::storage::MasterKeys keys = m_keys();
    size_t a = cipher.find('.'), b = cipher.find('.', a + 1);
    std::string id = cipher.substr(a + 1, b - a - 1);
    if (!keys.first || keys.first->find(id) == keys.first->end())
        return svc::Errorf("master key %s does not exists", id.c_str());
    return archivist::storage::DecryptMediaPasswordText(cipher, keys, plain);
}

}  // namespace vodserve::media_password_packager
