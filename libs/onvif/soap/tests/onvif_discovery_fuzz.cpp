// The WS-Discovery answer reader on arbitrary datagrams.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "soap/discovery.h"

// Called by libFuzzer once per input. The bytes carry no terminating NUL, so the size has to
// travel with the pointer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ovfTargetInfo_s t{};
    // The sender address is fixed, which lets the check below look for it in the URL. A refused
    // datagram ends here.
    if (ovf_parse_probe_match(reinterpret_cast<const char *>(data), size, "10.0.0.5", &t) == 0) {
        // A kept record always names the sender and fits its fields.
        if (strncmp(t.service_url, "http", 4) != 0 || strstr(t.service_url, "10.0.0.5") == nullptr) __builtin_trap();
        if (strlen(t.name) >= sizeof t.name || strlen(t.mac) >= sizeof t.mac) __builtin_trap();
    }
    return 0;
}

// Gives the fuzzer one well-formed answer to mutate: a device id, an escaped name and two
// addresses, of which only the first is the sender's. Returns the number of seeds in the list.
extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    std::string m =
        "<?xml version=\"1.0\"?><e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\" "
        "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
        "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\"><e:Body><d:ProbeMatches><d:ProbeMatch>"
        "<a:EndpointReference><a:Address>urn:uuid:1-2-3-4-0a1b2c3d4e5f</a:Address></a:EndpointReference>"
        "<d:Types>tdn:NetworkVideoTransmitter</d:Types><d:Scopes>onvif://www.onvif.org/name/Front%20Door "
        "onvif://www.onvif.org/hardware/X onvif://www.onvif.org/b/vemtra</d:Scopes><d:XAddrs>"
        "http://10.0.0.5/onvif/device_service http://[fe80::1]/onvif/device_service</d:XAddrs></d:ProbeMatch>"
        "</d:ProbeMatches></e:Body></e:Envelope>";
    out->emplace_back(m.begin(), m.end());
    return out->size();
}
