/*
 * Bounded memory and string functions for all native code.
 *
 * The functions check their destination size before touching memory and
 * report a failure code instead of overrunning.  On the failures marked
 * "_AND_RESET" the destination is cleared, so a caller that ignores the
 * result does not go on with half-copied data.
 */
#ifndef QORV_SECUREC_H
#define QORV_SECUREC_H

#include <errno.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef EOK
/* Guarded because the platform's own headers may already define EOK. */
#define EOK 0
#endif
typedef int errno_t;

/* A negative int passed as a size turns into a huge size_t, so this ceiling rejects it: -1 becomes
   SIZE_MAX, far above 0x7fffffff. */
#define SECUREC_MEM_MAX_LEN ((size_t)0x7fffffffUL)
#define SECUREC_STRING_MAX_LEN ((size_t)0x7fffffffUL)

/* Bit 128 sets these codes apart from the plain ones: 22 | 128 is 150 and 34 | 128 is 162, so a
   test for ERANGE alone does not match ERANGE_AND_RESET. */
#define EINVAL_AND_RESET (22 | 128)
#define ERANGE_AND_RESET (34 | 128)
#define EOVERLAP_AND_RESET (54 | 128)

/* Treats both ranges as half-open, so ranges that merely touch do not overlap: 4 bytes at 100 and
   4 bytes at 104 fail the second comparison (104 < 104). */
static inline int securec_overlap(const void *a, size_t alen, const void *b, size_t blen)
{
    uintptr_t pa = (uintptr_t)a, pb = (uintptr_t)b;
    return (pa < pb + blen) && (pb < pa + alen);
}

static inline errno_t memcpy_s(void *dest, size_t destMax, const void *src, size_t count)
{
    /* The size is judged first, and nothing is cleared here, because an unusable destMax cannot
       say how many bytes may be written. */
    if (destMax == 0 || destMax > SECUREC_MEM_MAX_LEN) return ERANGE;
    if (dest == NULL) return EINVAL;
    if (src == NULL) {
        memset(dest, 0, destMax);
        return EINVAL_AND_RESET;
    }
    /* Nothing is copied in part: the whole destMax bytes are zeroed, not just the first count. */
    if (count > destMax) {
        memset(dest, 0, destMax);
        return ERANGE_AND_RESET;
    }
    /* Copying a buffer onto itself must succeed here, since the overlap test below would report it
       and wipe the data. */
    if (count == 0 || dest == src) return EOK;
    /* Only the count bytes taking part are compared. With src at dest + 4, a count of 4 passes and
       a count of 5 fails. */
    if (securec_overlap(dest, count, src, count)) {
        memset(dest, 0, destMax);
        return EOVERLAP_AND_RESET;
    }
    memcpy(dest, src, count);
    return EOK;
}

/* Overlapping ranges are legal here, so there is no EOVERLAP_AND_RESET result; the other checks
   match memcpy_s. */
static inline errno_t memmove_s(void *dest, size_t destMax, const void *src, size_t count)
{
    if (destMax == 0 || destMax > SECUREC_MEM_MAX_LEN) return ERANGE;
    if (dest == NULL || src == NULL) {
        if (dest != NULL) memset(dest, 0, destMax);
        return dest == NULL ? EINVAL : EINVAL_AND_RESET;
    }
    if (count > destMax) {
        memset(dest, 0, destMax);
        return ERANGE_AND_RESET;
    }
    if (count) memmove(dest, src, count);
    return EOK;
}

static inline errno_t memset_s(void *dest, size_t destMax, int c, size_t count)
{
    if (destMax == 0 || destMax > SECUREC_MEM_MAX_LEN) return ERANGE;
    if (dest == NULL) return EINVAL;
    /* An oversize count still fills the whole buffer, with c rather than zero, and reports the
       failure. */
    if (count > destMax) {
        memset(dest, c, destMax);
        return ERANGE_AND_RESET;
    }
    memset(dest, c, count);
    return EOK;
}

static inline errno_t strcpy_s(char *strDest, size_t destMax, const char *strSrc)
{
    if (destMax == 0 || destMax > SECUREC_STRING_MAX_LEN) return ERANGE;
    if (strDest == NULL) return EINVAL;
    if (strSrc == NULL) {
        strDest[0] = '\0';
        return EINVAL_AND_RESET;
    }
    /* The scan stops after destMax bytes, so n == destMax means that no terminator was found in
       reach. With destMax 4, "abc" fits and "abcd" is refused. */
    size_t n = strnlen(strSrc, destMax);
    if (n >= destMax) {
        /* The string functions empty the destination by its first byte only; the bytes behind it
           keep their old content. */
        strDest[0] = '\0';
        return ERANGE_AND_RESET;
    }
    if (strDest == strSrc) return EOK;
    /* n + 1 counts the terminator, which is copied too. */
    if (securec_overlap(strDest, n + 1, strSrc, n + 1)) {
        strDest[0] = '\0';
        return EOVERLAP_AND_RESET;
    }
    memcpy(strDest, strSrc, n + 1);
    return EOK;
}

static inline errno_t strncpy_s(char *strDest, size_t destMax, const char *strSrc, size_t count)
{
    if (destMax == 0 || destMax > SECUREC_STRING_MAX_LEN) return ERANGE;
    if (strDest == NULL) return EINVAL;
    if (strSrc == NULL) {
        strDest[0] = '\0';
        return EINVAL_AND_RESET;
    }
    /* The source needs no terminator if count characters are readable. For "abcdef" and count 3, n
       is 3: destMax 4 yields "abc", destMax 3 is refused rather than cut. */
    size_t n = strnlen(strSrc, count);
    if (n >= destMax) {
        strDest[0] = '\0';
        return ERANGE_AND_RESET;
    }
    /* memmove lets source and destination overlap, unlike strcpy_s. */
    memmove(strDest, strSrc, n);
    strDest[n] = '\0';
    return EOK;
}

static inline errno_t strcat_s(char *strDest, size_t destMax, const char *strSrc)
{
    if (destMax == 0 || destMax > SECUREC_STRING_MAX_LEN) return ERANGE;
    if (strDest == NULL) return EINVAL;
    if (strSrc == NULL) {
        strDest[0] = '\0';
        return EINVAL_AND_RESET;
    }
    size_t d = strnlen(strDest, destMax);
    size_t s = strlen(strSrc);
    /* d == destMax means strDest holds no terminator within its size. With destMax 8, "abc" plus
       "defg" needs 7 + 1 bytes and fits; one more character fails, and the text already there is
       lost. */
    if (d == destMax || d + s >= destMax) {
        strDest[0] = '\0';
        return ERANGE_AND_RESET;
    }
    memcpy(strDest + d, strSrc, s + 1);
    return EOK;
}

/*
 * Writes at most `count` characters (and never more than destMax - 1) plus a
 * terminating zero.  Returns the number of characters written, or -1 when the
 * text was cut; when it was cut by destMax rather than by count the buffer is
 * emptied.
 */
static inline int vsnprintf_s(char *strDest, size_t destMax, size_t count, const char *format, va_list ap)
{
    if (strDest == NULL || format == NULL || destMax == 0 || destMax > SECUREC_STRING_MAX_LEN) {
        if (strDest != NULL && destMax > 0 && destMax <= SECUREC_STRING_MAX_LEN) strDest[0] = '\0';
        return -1;
    }
    /* limit includes the terminator. Comparing before adding 1 keeps a count of SIZE_MAX from
       wrapping to 0. */
    size_t limit = count < destMax ? count + 1 : destMax;
    int n = vsnprintf(strDest, limit, format, ap);
    if (n < 0) {
        strDest[0] = '\0';
        return -1;
    }
    /* vsnprintf returns the length the full text would have had. For "abcdef" with count 4 and
       destMax 16, limit is 5 and n is 6: the result is -1 and "abcd" stays in the buffer. */
    if ((size_t)n >= limit) {
        if (count >= destMax) strDest[0] = '\0';
        return -1;
    }
    return n;
}

/* Lets the compiler check the arguments from the fifth on against the format, which is the fourth
   parameter. */
__attribute__((format(printf, 4, 5)))
static inline int snprintf_s(char *strDest, size_t destMax, size_t count, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf_s(strDest, destMax, count, format, ap);
    va_end(ap);
    return n;
}

__attribute__((format(printf, 3, 4)))
static inline int sprintf_s(char *strDest, size_t destMax, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    /* A destMax of 0 makes destMax - 1 wrap, but vsnprintf_s refuses that size before it looks at
       count. */
    int n = vsnprintf_s(strDest, destMax, destMax - 1, format, ap);
    va_end(ap);
    return n;
}

#ifdef __cplusplus
}
#endif

#endif /* QORV_SECUREC_H */
