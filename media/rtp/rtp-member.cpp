/*
 * Manages the lifetime of a session participant and the SDES values copied into it. The creator
 * holds the first reference, and the last release frees the item buffers with the record. The
 * counter is a plain integer, so references must not be changed from several threads at once.
 */
#include "rtp/rtp-member.h"

#include <cstdlib>

#include "securec.h"

rtp_member *rtp_member_create(uint32_t ssrc)
{
    auto *member = (rtp_member *)calloc(1, sizeof(rtp_member));
    if (member == nullptr) return nullptr;
    member->ref = 1;
    member->ssrc = ssrc;
    member->rtp_probation = 2;
    member->rtp_seq_bad = 65537;
    for (int i = 0; i < 9; i++) member->sdes[i].pt = (uint8_t)i;
    return member;
}

void rtp_member_addref(rtp_member *member)
{
    if (member) member->ref++;
}

void rtp_member_release(rtp_member *member)
{
    if (member == nullptr) return;
    if (--member->ref > 0) return;
    for (int i = 0; i < 9; i++) free(member->sdes[i].data);
    free(member);
}

int rtp_member_setvalue(rtp_member *member, int item, const uint8_t *data, int bytes)
{
    // The stored length is one byte, hence the limit of 255.
    if (member == nullptr || item < 0 || item > 8 || bytes < 0 || bytes >= 256 || (data == nullptr && bytes > 0))
        return -1;
    rtcp_sdes_item_t *sdes = &member->sdes[item];
    // An empty value still gets a one-byte buffer, because a null data pointer means the item was
    // never set.
    if (sdes->data == nullptr || bytes > sdes->len) {
        // Grown only when a longer value comes.
        void *p = realloc(sdes->data, (size_t)(bytes > 0 ? bytes : 1));
        if (p == nullptr) return -1;
        sdes->data = (uint8_t *)p;
    }
    if (bytes > 0) (void)memcpy_s(sdes->data, (size_t)bytes, data, (size_t)bytes);
    sdes->pt = (uint8_t)item;
    sdes->len = (uint8_t)bytes;
    return 0;
}
