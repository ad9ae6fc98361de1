// Randomized input for the handshake blocks and the server's answer.
//
// The input is laid over a C0C1 (cut or repeated to 1537 bytes, so short and
// long inputs both reach the parsers); the answer is always 3073 bytes with
// S0 = 3, and a simple answer echoes C1.  Parsing and dumping a block in
// either schema gives back the same bytes.  Some inputs also serve as a
// peer's Diffie-Hellman key, which must be taken or refused without harm.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/tolm_log.h"
#include "rtmp/rtmp_protocol_handshake.h"

using namespace vrx;
using namespace vrx::_vrx_internal;

namespace {

void check(bool ok)
{
    if (!ok) __builtin_trap();
}

std::string c0c1_from(const uint8_t *data, size_t size)
{
    std::string c0c1(1537, '\0');
    if (size == 0) return c0c1;
    for (size_t i = 0; i < c0c1.size(); ++i) c0c1[i] = (char)data[i % size];
    return c0c1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_tolm_log->set_log_level(TOLM_LOG_LEVEL_NOLOG);
    return 0;
}

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    for (int schema = 0; schema <= 1; ++schema) {
        c1s1 c1;
        if (c1.c1_create((vrx_schema_type)schema) != 0) continue;
        std::vector<uint8_t> seed(1537);
        seed[0] = 3;
        c1.dump((char *)seed.data() + 1);
        out->push_back(seed);
    }
    std::vector<uint8_t> simple(1537, 0x41);
    simple[0] = 3;
    out->push_back(simple);
    return out->size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string c0c1 = c0c1_from(data, size);
    std::unique_ptr<char[]> in(new char[1537]);
    memcpy(in.get(), c0c1.data(), 1537);

    std::unique_ptr<char[]> answer(new char[3073]);
    bool complex = false;
    int ret = vrx_handshake_answer_c0c1(0, in.get(), answer.get(), &complex);
    check(ret == 0 || ret == -1);
    if (ret == 0) {
        check(answer[0] == 3);
        if (!complex) check(memcmp(answer.get() + 1537, in.get() + 1, 1536) == 0);
        if (complex) {
            // S1 validates in the schema C1 validated in.
            bool valid = false;
            bool found = false;
            for (int schema = 0; schema <= 1 && !found; ++schema) {
                c1s1 s1;
                check(s1.parse(answer.get() + 1, (vrx_schema_type)schema) == 0);
                check(s1.s1_validate_digest(valid) == 0);
                found = valid;
            }
            check(found);
        }
    } else {
        check(!complex);
        check((uint8_t)in[0] != 3);
    }

    for (int schema = 0; schema <= 1; ++schema) {
        c1s1 c1;
        check(c1.parse(in.get() + 1, (vrx_schema_type)schema) == 0);
        std::unique_ptr<char[]> out(new char[1536]);
        check(c1.dump(out.get()) == 0);
        check(memcmp(out.get(), in.get() + 1, 1536) == 0);
        bool valid = false;
        check(c1.c1_validate_digest(valid) == 0);
        c2s2 s2;
        check(s2.parse(in.get() + 1) == 0);
        check(s2.s2_validate(&c1, valid) == 0);
        check(s2.dump(out.get()) == 0);
        check(memcmp(out.get(), in.get() + 1, 1536) == 0);
    }

    // One input in eight also serves as a peer's public key.
    if (size >= 128 && (data[0] & 7) == 0) {
        char own[128];
        (void)openssl_generate_key((const char *)data, own, 128);
    }
    return 0;
}
