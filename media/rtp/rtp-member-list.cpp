/*
 * Keeps members in insertion order behind an opaque pointer, with slot() hiding which of the two
 * storages holds an index. Lookups scan from the front by SSRC and return borrowed pointers, so a
 * caller that keeps one past a deletion needs its own reference. Adding does not look for
 * duplicates, and deleting removes just the first match.
 */
#include "rtp/rtp-member-list.h"

#include <cstdlib>

namespace {

constexpr int kInline = 2;
constexpr int kGrow = 8;

// Thread: belongs to the session that holds it.
struct rtp_member_list {
    rtp_member *members[kInline];
    rtp_member **ptr;  // entries from index 2 on
    int count;
    int capacity;      // of ptr
};

rtp_member **slot(rtp_member_list *list, int index)
{
    return index < kInline ? &list->members[index] : &list->ptr[index - kInline];
}

}  // namespace

// The zeroed record is already a valid empty list: a null ptr with capacity 0 makes the first
// realloc act as malloc.
void *rtp_member_list_create() { return calloc(1, sizeof(rtp_member_list)); }

void rtp_member_list_destroy(void *p)
{
    auto *list = (rtp_member_list *)p;
    if (list == nullptr) return;
    for (int i = 0; i < list->count; i++) rtp_member_release(*slot(list, i));
    free(list->ptr);
    free(list);
}

int rtp_member_list_count(void *p)
{
    auto *list = (rtp_member_list *)p;
    return list ? list->count : 0;
}

rtp_member *rtp_member_list_get(void *p, int index)
{
    auto *list = (rtp_member_list *)p;
    if (list == nullptr || index < 0 || index >= list->count) return nullptr;
    return *slot(list, index);
}

rtp_member *rtp_member_list_find(void *p, uint32_t ssrc)
{
    auto *list = (rtp_member_list *)p;
    if (list == nullptr) return nullptr;
    for (int i = 0; i < list->count; i++) {
        rtp_member *m = *slot(list, i);
        if (m->ssrc == ssrc) return m;
    }
    return nullptr;
}

int rtp_member_list_add(void *p, rtp_member *member)
{
    auto *list = (rtp_member_list *)p;
    if (list == nullptr || member == nullptr) return 12;
    // The third entry finds count 2 and capacity 0 and grows the array to 8; the next growth comes
    // at count 10.
    if (list->count >= kInline && list->count - kInline >= list->capacity) {
        void *n = realloc(list->ptr, sizeof(rtp_member *) * (size_t)(list->capacity + kGrow));
        // The old array is still valid and still owned by the list, so a failed add changes
        // nothing.
        if (n == nullptr) return 12;
        list->ptr = (rtp_member **)n;
        list->capacity += kGrow;
    }
    *slot(list, list->count) = member;
    list->count++;
    rtp_member_addref(member);
    return 0;
}

int rtp_member_list_delete(void *p, uint32_t ssrc)
{
    auto *list = (rtp_member_list *)p;
    if (list == nullptr) return -1;
    for (int i = 0; i < list->count; i++) {
        rtp_member *m = *slot(list, i);
        if (m->ssrc != ssrc) continue;
        // Keep the order of the others.
        for (int j = i + 1; j < list->count; j++) *slot(list, j - 1) = *slot(list, j);
        list->count--;
        // Released last, since this may free the member.
        rtp_member_release(m);
        return 0;
    }
    return -1;
}
