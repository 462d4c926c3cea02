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

    x509Light() = default;
    x509Light(const x509Light &other);
    x509Light(x509Light &&other) noexcept : block(other.block) { other.block = nullptr; }
    x509Light &operator=(const x509Light &other);
    x509Light &operator=(x509Light &&other) noexcept;
    ~x509Light() { clear(); }

    // Parses the certificate at the start of [p, p + size); on Parsed, *used
    // is its length and the item holds a copy of exactly those bytes. Any
    // other result leaves the item as it was.
    Result parse(const unsigned char *p, long size, long *used);

    bool isNull() const { return block == nullptr; }
    void clear();

    // The certificate's DER, unchanged since it was read.
    QByteArray bytes() const;
    const unsigned char *derData() const;
    int derSize() const { return block ? int(block->size) : 0; }
    // The whole certificate, decoded by the library; null when that fails.
    X509Ptr decode() const;

    // Keys of the canonical issuer and subject names (see nameKey).
    quint64 issuerKey() const { return block ? block->issKey : 0; }
    quint64 subjectKey() const { return block ? block->subjKey : 0; }
    // A 64-bit hash of a name's canonical encoding; equal names give equal
    // keys. 0 for null or a name that does not encode.
    static quint64 nameKey(const X509_NAME *name);
    // The subjectPublicKey bits of a SubjectPublicKeyInfo encoding (its
    // BIT STRING content), read without decoding the key; empty when spki
    // is not one. Equal keys of one type give equal bits whatever their
    // algorithm parameters look like, so this serves to match keys cheaply.
    static QByteArray keyBits(const QByteArray &spki);
    // Whether this certificate's issuer has the very bytes of other's
    // subject (equal names may differ in their bytes, too).
    bool issuerBytesAreSubjectOf(const x509Light &other) const;

    // The raw encodings of the parts, each a whole DER element.
    QByteArray tbs() const { return part(Tbs); }
    QByteArray issuerDer() const { return part(Issuer); }
    QByteArray subjectDer() const { return part(Subject); }
    QByteArray publicKeyDer() const { return part(Key); }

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

    // Whether the library would take issuer as this certificate's issuer
    // (X509_check_issued) past the names, which the caller has matched:
    // the authority key identifier against issuer, this certificate's
    // signature algorithm against issuer's key type, issuer's key usage.
    // Answers with the library's code (X509_V_OK when it would), or -1
    // when the bytes leave it open (a proxy certificate, an extension
    // twice, an identifier that does not decode): the caller decodes the
    // certificate and asks the library. Only issuer is decoded: signers
    // are few, the certificates they signed many.
    int issuedBy(X509 *issuer) const;
    // The same in two steps, so that an answer can be kept for the many
    // certificates one issuer signed alike: what of this certificate the
    // answer depends on (its authority key identifier's value, empty when
    // it has none, and the signature algorithm inside the signed part);
    // false when the bytes leave it open, as above.
    bool issuerFacts(QByteArray *akidValue, QByteArray *innerAlg) const;
    static int issuedBy(X509 *issuer, const QByteArray &akidValue, const QByteArray &innerAlg);

    // Whether a basicConstraints extension says cA, read from the bytes:
    // 1 it does, 0 it does not or there is none, or it is given twice;
    // -1 when the bytes leave it open (the caller decodes the
    // certificate). Lists ask this of every certificate with a key.
    int basicConstraintsCa() const;

private:
    // The elements whose place is kept.
    enum Part { Tbs, Serial, InnerAlg, Issuer, NotBefore, NotAfter, Subject, Key, OuterAlg, Sig,
                Extensions, Parts };

    // One allocation per certificate: the keys, where each part starts
    // (its length is read from its header, checked when the certificate was
    // parsed; a part that is absent starts past the end) and the DER itself,
    // which follows. A list holds many of these.
    struct Block {
        quint64 issKey;
        quint64 subjKey;
        quint32 at[Parts];
        quint32 size;
    };
    static Block *allocate(quint32 size);

    int length(Part which) const;
    QByteArray part(Part which) const;
    const unsigned char *data(Part which) const;

    Block *block = nullptr;
};

#endif
