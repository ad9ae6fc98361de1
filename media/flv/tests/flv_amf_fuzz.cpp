// Hostile script data through every AMF0 and AMF3 reader: no read outside
// the input, and every position handed back lies between the start and the
// end of the range.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "flv/flv_amf.h"

namespace {

void inside(const uint8_t *r, const uint8_t *from, const uint8_t *end)
{
    if (r != nullptr && (r < from || r > end)) abort();
}

}  // namespace

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    out->push_back({0x02, 0x00, 0x0A, 'o', 'n', 'M', 'e', 't', 'a', 'D', 'a', 't', 'a', 0x08, 0, 0, 0, 1, 0, 5, 'w',
                    'i', 'd', 't', 'h', 0x00, 0x40, 0x94, 0, 0, 0, 0, 0, 0, 0, 0, 9});
    out->push_back({0x0A, 0, 0, 0, 2, 0x03, 0, 1, 'a', 0x0B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 9, 0x0C, 0, 0, 0, 1, 'x'});
    out->push_back({0x03, 0, 1, 'a', 0x08, 0, 0, 0, 0, 0, 1, 'b', 0x01, 1, 0, 0, 9, 0, 0, 9});
    out->push_back({0xFF, 0xFF, 0xFF, 0xFF, 0x07, 'a', 'b', 'c'});
    return out->size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Copy so that the sanitizer sees the exact end of the range.
    std::vector<uint8_t> in(data, data + size);
    const uint8_t *p = in.data();
    const uint8_t *end = p + in.size();

    double num = 0;
    uint8_t flag = 0;
    char str[64];
    char str2[64];
    double date[2];
    double sub_num = 0;
    flv::amf_object_item_t deep[] = {{flv::AMF_NUMBER, "a", &sub_num, 0}, {flv::AMF_STRING, "b", str2, sizeof str2}};
    flv::amf_object_item_t arr[] = {{flv::AMF_NUMBER, "", &num, 0}, {flv::AMF_OBJECT, "", deep, 2},
                                    {flv::AMF_DATE, "", date, 0}};
    flv::amf_object_item_t props[] = {{flv::AMF_NUMBER, "width", &num, 0}, {flv::AMF_BOOLEAN, "b", &flag, 0},
                                      {flv::AMF_STRING, "s", str, sizeof str}, {flv::AMF_OBJECT, "a", deep, 2},
                                      {flv::AMF_STRICT_ARRAY, "x", arr, 3}, {flv::AMF_DATE, "d", date, 0}};
    flv::amf_object_item_t items[] = {{flv::AMF_STRING, "", str, sizeof str}, {flv::AMF_OBJECT, "", props, 6},
                                      {flv::AMF_STRICT_ARRAY, "", arr, 3}};
    inside(flv::amf_read_items(p, end, items, 3), p, end);
    if (size > 0) {
        flv::amf_object_item_t any[] = {{p[0], "", nullptr, 0}};
        inside(flv::amf_read_items(p, end, any, 1), p, end);
    }

    int16_t zone = 0;
    uint32_t len = 0;
    int32_t i32 = 0;
    inside(flv::AMFReadBoolean(p, end, &flag), p, end);
    inside(flv::AMFReadDouble(p, end, &num), p, end);
    inside(flv::AMFReadString(p, end, 0, str, sizeof str), p, end);
    inside(flv::AMFReadString(p, end, 1, str, sizeof str), p, end);
    inside(flv::AMFReadDate(p, end, &num, &zone), p, end);
    inside(flv::AMF3ReadInteger(p, end, &i32), p, end);
    inside(flv::AMF3ReadDouble(p, end, &num), p, end);
    // The caller owns room for the longest inline string the range can hold.
    std::vector<char> room(size + 1);
    inside(flv::AMF3ReadString(p, end, room.data(), &len), p, end);
    if (len > size) abort();
    // Walk the range as a chain of AMF3 integers: each step moves forward.
    for (const uint8_t *q = p; q != nullptr && q < end;) {
        const uint8_t *next = flv::AMF3ReadInteger(q, end, &i32);
        if (next != nullptr && next <= q) abort();
        inside(next, q, end);
        q = next;
    }
    return 0;
}
