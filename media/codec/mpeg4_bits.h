// A bit cursor over a byte buffer, most significant bit of each byte first,
// for reading and writing the bit fields of codec configuration records.
//
// Reading or writing past the end never touches memory outside the buffer:
// it sets `error` to -1 and the access has no effect.
//
// Thread ownership: none; a cursor belongs to its caller.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef struct mpeg4_bits_t {
    const uint8_t *data;  // reading: the bytes; writing: see `out`
    uint8_t *out;         // writing: the zero-filled buffer (null for a reader)
    size_t size;          // bytes
    size_t bits;          // position in bits from the start
    int error;            // 0, or -1 once an access would have passed the end
} mpeg4_bits_t;

void mpeg4_bits_init(mpeg4_bits_t *bits, const void *data, size_t bytes);
// A writer over `data`, which must be zero-filled.
void mpeg4_bits_init_writer(mpeg4_bits_t *bits, void *data, size_t bytes);

// The next n bits (n <= 64), most significant first.  With fewer than n bits
// left: error -1, result 0, the position unchanged.
uint64_t mpeg4_bits_read_n(mpeg4_bits_t *bits, int n);
// ORs the low n bits (n <= 8) of value into the buffer and advances.  With
// fewer than n bits left: error -1, nothing written, result -1; else 0.
int mpeg4_bits_write_n(mpeg4_bits_t *bits, uint64_t value, int n);
// Moves the position to the next byte boundary (nothing when aligned).
void mpeg4_bits_align(mpeg4_bits_t *bits);
// Bits left to read or write.
size_t mpeg4_bits_remain(const mpeg4_bits_t *bits);
