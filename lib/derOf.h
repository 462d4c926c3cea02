#ifndef ROZI_DEROF_H
#define ROZI_DEROF_H

#include <QByteArray>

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

#endif
