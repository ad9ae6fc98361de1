// First sizes for the hash tables of a sharded table.  Shards fill at the
// same pace (their keys spread evenly), so tables that start equal grow at
// nearly the same moment, and a growth moves every entry its table holds:
// over a million entries the shards' growths then come one after another
// as if the table were not split, holding up every caller that wants one
// of them for that long.  Shard i starting between `first` and twice that
// spreads every round of growth over the time the whole table takes to
// double.
#pragma once

#include <cstddef>

namespace svc::utils {

inline size_t StaggeredFirstSize(size_t shard, size_t shards, size_t first)
{
    return shards == 0 ? first : first + first * (shard % shards) / shards;
}

}  // namespace svc::utils
