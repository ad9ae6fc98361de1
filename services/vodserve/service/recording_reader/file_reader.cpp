#include "service/recording_reader/file_reader.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "config/config.h"
#include "log/log.h"
#include "storage/local/local_client.h"
#include "storage/remote/remote_client.h"
#include "storage/s3/object_store.h"

namespace vodserve::recording_reader {

namespace st = archivist::storage;

namespace {

// Turns a short ranged answer into an error.  The local reader may stop at
// the end of the file, which callers see as a count.
class CheckedReader : public FileReader {
public:
    explicit CheckedReader(std::unique_ptr<FileReader> inner) : m_inner(std::move(inner)) {}
    void Close() override { m_inner->Close(); }
    std::string GetFilePath() const override { return m_inner->GetFilePath(); }
    svc::Error GetObjectMetadata(std::map<std::string, std::string> &out) override
    {
        return m_inner->GetObjectMetadata(out);
    }
    st::ReadResult Read(uint8_t *buf, int64_t limit) override { return m_inner->Read(buf, limit); }
    st::ReadResult ReadRange(int64_t offset, int64_t size, uint8_t *buf, int64_t limit) override
    {
        st::ReadResult r = m_inner->ReadRange(offset, size, buf, limit);
        if (r.err.ok() && r.count < std::min(size, limit))
            r.err = svc::Errorf("short read of %s at %lld: %lld of %lld bytes", GetFilePath().c_str(),
                                (long long)offset, (long long)r.count, (long long)std::min(size, limit));
        return r;
    }

private:
    std::unique_ptr<FileReader> m_inner;
};

bool safeLocalPath(const std::string &p)
{
    if (p.empty() || p[0] != '/') return false;
    size_t a = 0;
    while (a <= p.size()) {
        size_t b = p.find('/', a);
        if (b == std::string::npos) b = p.size();
        if (p.compare(a, b - a, "..") == 0 && b - a == 2) return false;
        a = b + 1;
    }
    return true;
}

std::mutex g_mu;
std::shared_ptr<StorageSet> g_set;

}  // namespace

svc::Error CheckFileExists(const std::string &path, bool &exists)
{
    struct stat sb {};
    exists = false;
    if (::stat(path.c_str(), &sb) == 0) {
        exists = true;
        return svc::Error();
    }
    if (errno == ENOENT || errno == ENOTDIR) return svc::Error();
    return svc::Errorf("stat %s: %s", path.c_str(), strerror(errno));
}

svc::Error createFileReader(const StorageSet &set, const std::string &providerIn, const std::string &bucket,
                            const std::string &path, const std::string &archivistIP,
                            std::shared_ptr<FileReader> &out)
{
    static const char *kTag = "[recording_reader]createFileReader";
    out.reset();
    st::Options opts{{st::kOptBucketName, bucket}, {st::kOptArchivistIP, archivistIP}};
    std::string provider = providerIn;
    std::unique_ptr<FileReader> r;
    if (provider == st::kProviderLocal) {
        if (!safeLocalPath(path)) {
            svc::log::Warnf("%s failed, %s, %s", kTag, path.c_str(), "unsafe path");
            return svc::Errorf("invalid file path %s", path.c_str());
        }
        bool exists = false;
        svc::Error err = CheckFileExists(path, exists);
        if (err.failed()) {
            svc::log::Warnf("%s localStorageClient.CheckFileExists failed, %s, %s, %s", kTag, path.c_str(),
                            archivistIP.c_str(), err.c_str());
            return err;
        }
        if (!exists && archivistIP != set.lanAddr) provider = st::kProviderRemote;
    }
    svc::Error err;
    if (provider == st::kProviderLocal) {
        if (!set.local) return svc::Error::New("no local storage client");
        err = set.local->NewFileReader(path, opts, r);
        if (err.ok()) {
            out = std::shared_ptr<FileReader>(std::move(r));
            return err;
        }
    } else if (provider == st::kProviderRemote) {
        if (!set.remote) return svc::Error::New("no remote storage client");
        err = set.remote->NewFileReader(path, opts, r);
    } else {
        if (provider != set.provider) {
            err = svc::Errorf("vosq provider of recording is %s, not same with config %s", provider.c_str(),
                              set.provider.c_str());
            svc::log::Warnf("%s failed, %s, %s, %s", kTag, path.c_str(), bucket.c_str(), err.c_str());
            return err;
        }
        if (!set.objectStore) return svc::Error::New("no object storage client");
        err = set.objectStore->NewFileReader(path, opts, r);
    }
    if (err.failed()) return err;
    out = std::make_shared<CheckedReader>(std::move(r));
    return svc::Error();
}

void SetProcessStorage(std::shared_ptr<StorageSet> set)
{
    std::lock_guard<std::mutex> l(g_mu);
    g_set = std::move(set);
}

std::shared_ptr<StorageSet> ProcessStorage()
{
    std::lock_guard<std::mutex> l(g_mu);
    return g_set;
}

void InitStorageClient()
{
    const config::Settings s = config::Snapshot();
    auto set = std::make_shared<StorageSet>();
    set->provider = s.Vosq.Provider;
    set->lanAddr = s.APIService.LanAddr;
    set->local = std::make_shared<st::local::LocalClient>(nullptr);
    st::remote::RemoteSettings rs;
    rs.port = s.Archivist.ListeningPort;
    rs.useHTTPS = !s.APIService.CertPath.empty();
    set->remote = std::make_shared<st::remote::RemoteClient>(rs);
    const auto &v = s.Vosq;
    if (v.Provider == st::kProviderQuanlo) {
        set->objectStore = st::s3::NewVosqClient(v.Ak, v.Sk, v.Endpoint, v.Region);
        if (!set->objectStore)
            svc::log::Fatal("[recorder]startQLVosqStorage", "qlVosqClient.start failed, ", v.Endpoint);
    } else if (v.Provider == st::kProviderKS3) {
        set->objectStore = st::s3::NewKS3Client(v.Region, v.Ak, v.Sk, "", v.Endpoint);
    } else if (v.Provider == st::kProviderLocal) {
        svc::log::Info("[recorder]initStorageClient", "vosqProvider", "local");
    } else {
        st::s3::StorePolicy p;
        p.provider = v.Provider;
        p.metadata = true;
        st::s3::S3Settings ss;
        ss.region = v.Region;
        ss.endpoint = v.Endpoint;
        ss.accessKey = v.Ak;
        ss.secretKey = v.Sk;
        ss.pathStyle = v.EnableBucketNameUsePathStyle;
        set->objectStore = std::make_shared<st::s3::ObjectStoreClient>(p, ss);
        svc::log::Infof("%s success, endpoint %s", "[VosqClientWrapper]start", v.Endpoint.c_str());
    }
    svc::log::Info("[recorder]initStorageClient", v.Provider, "success");
    SetProcessStorage(std::move(set));
}

}  // namespace vodserve::recording_reader
