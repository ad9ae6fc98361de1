// Wiping secrets: the copies of stream and interface secrets, pass phrases
// and keys that code takes out of the configuration are overwritten before
// their memory is given back, with OpenSSL's cleanse (which the compiler may
// not optimise away, unlike a memset of memory that is about to be freed).
//
// Thread: free functions over caller-owned memory.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <string>

inline void tolm_wipe(void *p, size_t n)
{
    if (p && n) OPENSSL_cleanse(p, n);
}

// Overwrites the characters the string holds (its length stays; clear it
// afterwards if it is used again).
inline void tolm_wipe(std::string &s)
{
    if (!s.empty()) OPENSSL_cleanse(&s[0], s.size());
}
