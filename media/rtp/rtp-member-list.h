// An ordered list of members: the first two inline, the rest in a heap
// array grown by 8.  Adding takes a reference; deleting and destroying
// release one.
// Thread: belongs to the session that holds it.
#pragma once

#include <cstdint>

#include "rtp/rtp-member.h"

void *rtp_member_list_create();
void rtp_member_list_destroy(void *members);
int rtp_member_list_count(void *members);
rtp_member *rtp_member_list_get(void *members, int index);
rtp_member *rtp_member_list_find(void *members, uint32_t ssrc);
// 0, or 12 when memory runs out.
int rtp_member_list_add(void *members, rtp_member *member);
// 0, or -1 when no member has that SSRC.
int rtp_member_list_delete(void *members, uint32_t ssrc);
