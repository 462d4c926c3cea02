#ifndef ROZI_DEROF_H
#define ROZI_DEROF_H

#include <QByteArray>
#include <QCryptographicHash>

#include <cstring>

#include <openssl/err.h>

// The DER form of a library object, written into a buffer of exactly the
// size the encoder announced, so the write can never run past it. Empty
// when the object does not encode (the library's error is then queued).
template <typename T>
QByteArray derOf(const T *obj, int (*i2d)(const T *, unsigned char **))
{
    const int size = i2d(obj, nullptr);
    if (size <= 0)
        return QByteArray();
    QByteArray der(size, '\0');
    unsigned char *p = reinterpret_cast<unsigned char *>(der.data());
    if (i2d(obj, &p) != size)
        return QByteArray();
    return der;
}

// A SHA-256 digest of obj's DER form, as a hash key for equal encodings;
// empty when obj does not encode.
template <typename T>
QByteArray derDigest(const T *obj, int (*i2d)(const T *, unsigned char **))
{
    const QByteArray der = derOf<T>(obj, i2d);
    return der.isEmpty() ? der : QCryptographicHash::hash(der, QCryptographicHash::Sha256);
}

// The DER form of obj, but only when it decodes again, whole. The library
// accepts a few forms it then writes in a way its own decoder refuses (an
// empty constructed [UNIVERSAL 0] parameter comes out as an end-of-contents
// pair): such an object must be neither stored nor kept, or it is lost at
// the next read. Empty otherwise; the failed decoding leaves no error queued.
// With source, obj was just decoded from the sourceLen bytes there: an
// encoding that comes back as those very bytes is known to decode, and the
// second decode (as costly as the first) is spared.
template <typename T>
QByteArray storableDerOf(const T *obj, int (*i2d)(const T *, unsigned char **),
                         T *(*d2i)(T **, const unsigned char **, long), void (*freeFn)(T *),
                         const unsigned char *source, qsizetype sourceLen)
{
    QByteArray der = derOf<T>(obj, i2d);
    if (der.isEmpty())
        return der;
    if (source && der.size() == sourceLen && memcmp(der.constData(), source, size_t(sourceLen)) == 0)
        return der;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(der.constData());
    const unsigned char *const end = p + der.size();
    ERR_set_mark();
    T *back = d2i(nullptr, &p, long(der.size()));
    ERR_pop_to_mark();
    const bool whole = back && p == end;
    freeFn(back);
    return whole ? der : QByteArray();
}

template <typename T>
QByteArray storableDerOf(const T *obj, int (*i2d)(const T *, unsigned char **),
                         T *(*d2i)(T **, const unsigned char **, long), void (*freeFn)(T *))
{
    return storableDerOf<T>(obj, i2d, d2i, freeFn, nullptr, 0);
}

template <typename T>
bool storable(const T *obj, int (*i2d)(const T *, unsigned char **),
              T *(*d2i)(T **, const unsigned char **, long), void (*freeFn)(T *))
{
    return !storableDerOf<T>(obj, i2d, d2i, freeFn).isEmpty();
}

#endif
