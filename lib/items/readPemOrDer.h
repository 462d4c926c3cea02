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
// owns the result. Without pem the PEM reader, which walks every block of
// the file, is not tried: for a file of no block under the reader's label.
template <typename T>
T *readPemOrDer(const QByteArray &data, T *(*readPem)(BIO *, T **, pem_password_cb *, void *),
                T *(*readDer)(T **, const unsigned char **, long), bool pem = true)
{
    T *obj = nullptr;
    BioPtr bio(pem ? BIO_new_mem_buf(data.constData(), int(data.size())) : nullptr);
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

// The body of the first PEM block of data that the library's PEM readers
// take under label, found as they find it (decoding every block on the way
// there); false when none reads. Taken apart here so an item can be checked
// against the very bytes it was decoded from.
inline bool pemBody(const QByteArray &data, const char *label, QByteArray *body)
{
    BioPtr bio(BIO_new_mem_buf(data.constData(), int(data.size())));
    unsigned char *der = nullptr;
    long len = 0;
    ERR_set_mark();
    const bool pem = bio && PEM_bytes_read_bio(&der, &len, nullptr, label, bio.get(),
                                               ShellBridge::passRefuse, nullptr) == 1;
    ERR_pop_to_mark();
    if (!pem)
        return false;
    *body = QByteArray(reinterpret_cast<const char *>(der), int(len));
    OPENSSL_free(der);
    return true;
}

#endif
