#ifndef ROZI_READPEMORDER_H
#define ROZI_READPEMORDER_H

#include <QByteArray>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "ShellBridge.h"
#include "openssl_ptr.h"

// One object read from the bytes of a file: PEM first, DER when that fails.
// Certificates, requests, CRLs and PKCS#7 files hold nothing secret, so a
// PEM password prompt is refused. Null when neither form reads; the DER
// reader's errors are then queued for the caller's error check. The caller
// owns the result.
template <typename T>
T *readPemOrDer(const QByteArray &data, T *(*readPem)(BIO *, T **, pem_password_cb *, void *),
                T *(*readDer)(T **, const unsigned char **, long))
{
    T *obj = nullptr;
    BioPtr bio(BIO_new_mem_buf(data.constData(), int(data.size())));
    if (bio) {
        ERR_set_mark();
        obj = readPem(bio.get(), nullptr, ShellBridge::passRefuse, nullptr);
        ERR_pop_to_mark();
    }
    if (!obj) {
        const unsigned char *p = reinterpret_cast<const unsigned char *>(data.constData());
        obj = readDer(nullptr, &p, long(data.size()));
    }
    return obj;
}

#endif
