// Randomized object-store answers: the XML field reader and the
// DeleteObjects answer parser survive cut and hostile bodies, never read
// outside them, and name no more keys than the body holds entries.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "storage/s3/s3_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string body(reinterpret_cast<const char *>(data), size);
    archivist::storage::s3::DeleteResult r;
    archivist::storage::s3::ParseDeleteResult(body, r);
    size_t entries = 0;
    for (size_t p = body.find('<'); p != std::string::npos; p = body.find('<', p + 1)) ++entries;
    if (r.deleted.size() + r.failed.size() > entries) __builtin_trap();
    for (const char *tag : {"UploadId", "Code", "Key", "ETag"}) {
        size_t end = 0;
        std::string t = archivist::storage::s3::XmlText(body, tag, 0, &end);
        if (end != std::string::npos && end > body.size()) __builtin_trap();
        if (t.size() > body.size()) __builtin_trap();
    }
    return 0;
}

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    std::string s = "<?xml version=\"1.0\"?><DeleteResult><Deleted><Key>a&amp;b</Key></Deleted><Error><Key>k</Key>"
                    "<Code>AccessDenied</Code><Message>no</Message></Error></DeleteResult>";
    out->emplace_back(s.begin(), s.end());
    std::string u = "<InitiateMultipartUploadResult><UploadId>abc</UploadId></InitiateMultipartUploadResult>";
    out->emplace_back(u.begin(), u.end());
    return out->size();
}
