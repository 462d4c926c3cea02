#ifndef ROZI_BIOBYTES_H
#define ROZI_BIOBYTES_H

#include <QByteArray>

#include <openssl/bio.h>

#include "openssl_ptr.h"

// What a library writer (PEM_write_bio_*, i2d_*_bio) puts out for obj,
// collected in memory. Empty when the writer fails (the library's error is
// then queued) or no memory buffer can be had.
template <typename T>
QByteArray bioBytes(const T *obj, int (*write)(BIO *, const T *))
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get(), obj) != 1)
        return QByteArray();
    char *mem = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &mem);
    return len > 0 ? QByteArray(mem, int(len)) : QByteArray();
}

#endif
