// The strict reader of the public part of a key in its record form.
#ifndef ROZI_PUBLICKEYDER_H
#define ROZI_PUBLICKEYDER_H

#include <QByteArray>

#include <openssl/evp.h>

// The public part of a key as a record holds it (what i2d_PublicKey
// writes), read without decoding: a database of many keys opens, and shows
// their sizes, without the library decoding one of them.
class publicKeyDer
{
public:
    // One DER element as a fresh encoding writes it: a low tag number and the
    // shortest definite length.
    struct DerElement {
        const unsigned char *start = nullptr;
        unsigned char tag = 0;
        int hdr = 0;
        int len = 0;
        const unsigned char *content() const { return start + hdr; }
        const unsigned char *end() const { return start + hdr + len; }
        int total() const { return hdr + len; }
        QByteArray bytes() const { return QByteArray(reinterpret_cast<const char *>(start), total()); }
    };

    // The public part of a record in the form i2d_PublicKey writes it: for RSA
    // a SEQUENCE of modulus and exponent, for DSA of the public value, p, q and
    // g, each a non-negative INTEGER in its shortest form, nothing else.
    struct PublicPart {
        int total = 0;
        // The key size as the library counts it: the modulus, or p.
        int bits = 0;
        DerElement ints[4];
    };

    // The element at p, within end, in the strict form above.
    static bool readStrict(const unsigned char *p, const unsigned char *end, DerElement *e);
    // A non-negative INTEGER in its shortest form, the form the library writes;
    // *bits: the number of bits of its value.
    static bool strictUnsigned(const DerElement &e, int *bits);
    // The public part of a key of type (RSA or DSA) at the start of [p, end).
    static bool parsePublicPart(int type, const unsigned char *p, const unsigned char *end, PublicPart *out);
    static QByteArray spkiOfPublicPart(int type, const QByteArray &pub);
    static EVP_PKEY *typeSpecificPublicKey(const QByteArray &der);
};

#endif
