#ifndef ROZI_X509LIGHT_H
#define ROZI_X509LIGHT_H

#include <QByteArray>
#include <QtGlobal>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "openssl_ptr.h"

class a1int;
class a1time;

// A certificate kept as its DER, with where its parts lie and the keys of its
// two names, so a list of many certificates costs little until one of them is
// looked at closely. Decoding the whole certificate costs mostly the public
// key, which a list rarely needs; the parse here checks the whole structure
// the way the library's own decoder does, minus the key itself, so a body it
// accepts also decodes in full later.
class x509Light
{
public:
    enum Result {
        Parsed,
        // Not a certificate the library decodes.
        Malformed,
        // Decodes, but writing it again would not give back the same bytes
        // (or its outer layers use forms the walker leaves alone): such a
        // certificate is decoded in full instead.
        NeedsFullDecode,
    };

    // Parses the certificate at the start of [p, p + size); on Parsed, *used
    // is its length and the item holds a copy of exactly those bytes. Any
    // other result leaves the item as it was.
    Result parse(const unsigned char *p, long size, long *used);

    bool isNull() const { return der.isEmpty(); }
    void clear();

    // The certificate's DER, unchanged since it was read.
    const QByteArray &bytes() const { return der; }
    // The whole certificate, decoded by the library; null when that fails.
    X509Ptr decode() const;

    // Keys of the canonical issuer and subject names (see nameKey).
    quint64 issuerKey() const { return issKey; }
    quint64 subjectKey() const { return subjKey; }
    // A 64-bit hash of a name's canonical encoding; equal names give equal
    // keys. 0 for null or a name that does not encode.
    static quint64 nameKey(const X509_NAME *name);

    // The raw encodings of the parts, each a whole DER element.
    QByteArray tbs() const { return part(tbsAt); }
    QByteArray issuerDer() const { return part(issuerAt); }
    QByteArray subjectDer() const { return part(subjectAt); }

    // Parts decoded on demand; each call decodes again.
    X509NamePtr issuer() const;
    X509NamePtr subject() const;
    a1int serial() const;
    a1time notBefore() const;
    a1time notAfter() const;
    int signatureNid() const;
    // The subject's public key, decoded from its own element; null when the
    // library cannot decode it.
    EvpPkeyPtr publicKey() const;

    // Checks the signature over the raw to-be-signed bytes with pub.
    // 1: valid; 0: refused; -1: not decided here (an algorithm without a
    // plain digest, such as RSA-PSS, a key the check does not cover, or
    // inner and outer algorithms that differ in their bytes): the caller
    // decodes the certificate and asks the library.
    int verify(EVP_PKEY *pub) const;

private:
    // Offset and length of one element in der.
    struct Span {
        int at = 0;
        int len = 0;
    };
    QByteArray part(Span s) const;
    const unsigned char *data(Span s) const;

    QByteArray der;
    Span tbsAt, serialAt, innerAlgAt, issuerAt, notBeforeAt, notAfterAt, subjectAt, keyAt,
        outerAlgAt, sigAt;
    quint64 issKey = 0;
    quint64 subjKey = 0;
};

#endif
