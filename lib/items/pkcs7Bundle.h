#ifndef ROZI_PKCS7BUNDLE_H
#define ROZI_PKCS7BUNDLE_H

#include <QByteArray>

#include <vector>

#include <openssl/x509.h>

#include "openssl_ptr.h"
#include "x509Light.h"

// The certificate set of a PKCS#7 structure (signed data, or signed and
// enveloped data) read without building the library's certificates: each
// certificate is kept as its DER, parsed as a record's is. The library's
// decoder of the structure decodes every certificate in full, and nearly
// all of that cost is the public keys, which importing a bundle does not
// need. A certificate the light parse refuses is decoded by the library
// instead, so the bundle yields what the library's decode of it yields.
class pkcs7Bundle
{
public:
    // One certificate of the set: its DER (light), or, for one the light
    // parse refuses, the library's decode of it (cert).
    struct Entry {
        x509Light light;
        X509Ptr cert;
    };

    // The certificate at the start of [der, der + size), read as the set's
    // certificates are: parsed light when it can be, else decoded by the
    // library. Its length, or 0 when it is no certificate the library
    // decodes (its errors are then queued).
    static long readCert(const unsigned char *der, long size, Entry *out);

    // Reads the structure at the start of der. False when it is not read
    // here: another content type, or anything the library's decoder of the
    // structure would refuse (which it then reports). Trailing bytes are
    // ignored, as that decoder ignores them.
    bool read(const QByteArray &der);

    // The DER of the structure read.
    const QByteArray &der() const { return structure; }
    // Whether the structure carries a certificate set (which may be empty).
    bool hasSet() const { return set; }
    int count() const { return int(entries.size()); }
    const Entry &entry(int i) const { return entries[size_t(i)]; }

private:
    QByteArray structure;
    bool set = false;
    std::vector<Entry> entries;
};

#endif
