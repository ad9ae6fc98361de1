/*
 * Reads and writes bit fields through one cursor whose position counts bits from the start of the
 * buffer. Both directions compare the request with the bits left before touching memory, so a
 * refused access leaves the position where it was.
 */
#include "codec/mpeg4_bits.h"

void mpeg4_bits_init(mpeg4_bits_t *b, const void *data, size_t bytes)
{
    b->data = (const uint8_t *)data;
    b->out = nullptr;
    // A null buffer gets size 0, so a later read of one or more bits fails instead of
    // dereferencing it.
    b->size = data != nullptr ? bytes : 0;
    b->bits = 0;
    b->error = 0;
}

void mpeg4_bits_init_writer(mpeg4_bits_t *b, void *data, size_t bytes)
{
    mpeg4_bits_init(b, data, bytes);
    b->out = (uint8_t *)data;
}

size_t mpeg4_bits_remain(const mpeg4_bits_t *b)
{
    const size_t total = b->size * 8;
    return b->bits < total ? total - b->bits : 0;
}

uint64_t mpeg4_bits_read_n(mpeg4_bits_t *b, int n)
{
    if (n <= 0) return 0;
    if (n > 64 || mpeg4_bits_remain(b) < (size_t)n) {
        b->error = -1;
        return 0;
    }
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) {
        const size_t at = b->bits + (size_t)i;
        // Position 10 is bit 5 of byte 1: 10 / 8 = 1 and 7 - 10 % 8 = 5.
        v = (v << 1) | ((b->data[at / 8] >> (7 - at % 8)) & 1u);
    }
    b->bits += (size_t)n;
    return v;
}

int mpeg4_bits_write_n(mpeg4_bits_t *b, uint64_t value, int n)
{
    if (n <= 0) return 0;
    if (n > 8 || b->out == nullptr || mpeg4_bits_remain(b) < (size_t)n) {
        b->error = -1;
        return -1;
    }
    for (int i = n - 1; i >= 0; --i) {
        // Only 1 bits are stored; a 0 bit relies on the buffer already being zero there.
        if ((value >> i) & 1u) b->out[b->bits / 8] |= (uint8_t)(0x80u >> (b->bits % 8));
        ++b->bits;
    }
    return 0;
}

void mpeg4_bits_align(mpeg4_bits_t *b)
{
    const size_t rem = b->bits % 8;
    if (rem == 0) return;
    const size_t next = b->bits + (8 - rem);
    b->bits = next <= b->size * 8 ? next : b->size * 8;
}
