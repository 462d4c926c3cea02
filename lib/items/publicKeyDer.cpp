// The strict reader of public keys in the form a record holds them, and
// the SubjectPublicKeyInfo made from that form without decoding it.
#include "publicKeyDer.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>

namespace {

QByteArray derElement(unsigned char tag, const QByteArray &content)
{
    QByteArray e(1, char(tag));
    const int len = int(content.size());
    if (len < 0x80) {
        e += char(len);
    } else {
        int n = 0;
        for (int l = len; l; l >>= 8)
            n++;
        e += char(0x80 | n);
        for (int i = n - 1; i >= 0; i--)
            e += char((len >> (8 * i)) & 0xff);
    }
    return e + content;
}

}

bool publicKeyDer::readStrict(const unsigned char *p, const unsigned char *end, DerElement *e)
{
    if (end - p < 2 || (p[0] & 0x1f) == 0x1f)
        return false;
    long len = p[1];
    int hdr = 2;
    if (len & 0x80) {
        const int n = int(len & 0x7f);
        if (n == 0 || n > 3 || end - p < 2 + n || p[2] == 0)
            return false;
        len = 0;
        for (int i = 0; i < n; i++)
            len = (len << 8) | p[2 + i];
        if (len < 0x80)
            return false;
        hdr = 2 + n;
    }
    if (len > (end - p) - hdr)
        return false;
    e->start = p;
    e->tag = p[0];
    e->hdr = hdr;
    e->len = int(len);
    return true;
}

bool publicKeyDer::strictUnsigned(const DerElement &e, int *bits)
{
    if (e.tag != V_ASN1_INTEGER || e.len < 1)
        return false;
    const unsigned char *c = e.content();
    if ((c[0] & 0x80) || (e.len > 1 && c[0] == 0 && !(c[1] & 0x80)))
        return false;
    int i = 0;
    while (i < e.len && c[i] == 0)
        i++;
    int n = 0;
    if (i < e.len) {
        n = (e.len - i - 1) * 8;
        for (unsigned char top = c[i]; top; top >>= 1)
            n++;
    }
    *bits = n;
    return true;
}

bool publicKeyDer::parsePublicPart(int type, const unsigned char *p, const unsigned char *end, PublicPart *out)
{
    const int count = type == EVP_PKEY_RSA ? 2 : type == EVP_PKEY_DSA ? 4 : 0;
    const int sizeAt = type == EVP_PKEY_RSA ? 0 : 1;
    DerElement seq;
    if (!count || !readStrict(p, end, &seq) || seq.tag != (V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED))
        return false;
    const unsigned char *q = seq.content();
    for (int i = 0; i < count; i++) {
        int bits = 0;
        if (!readStrict(q, seq.end(), &out->ints[i]) || !strictUnsigned(out->ints[i], &bits))
            return false;
        if (i == sizeAt)
            out->bits = bits;
        q = out->ints[i].end();
    }
    if (q != seq.end())
        return false;
    out->total = seq.total();
    return true;
}

// The SubjectPublicKeyInfo of a public part in the record's form, byte for
// byte what i2d_PUBKEY writes of the decoded key: rsaEncryption with NULL
// parameters and the RSAPublicKey, or id-dsa with p, q and g and the public
// value. Empty when pub is not in that form.
QByteArray publicKeyDer::spkiOfPublicPart(int type, const QByteArray &pub)
{
    const auto *p = reinterpret_cast<const unsigned char *>(pub.constData());
    PublicPart part;
    if (!parsePublicPart(type, p, p + pub.size(), &part) || part.total != pub.size())
        return QByteArray();
    static const QByteArray rsaAlg = QByteArray::fromHex("06092a864886f70d0101010500");
    static const QByteArray dsaOid = QByteArray::fromHex("06072a8648ce380401");
    QByteArray alg, bits(1, '\0');
    if (type == EVP_PKEY_RSA) {
        alg = rsaAlg;
        bits += pub;
    } else {
        alg = dsaOid + derElement(V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED,
                                  part.ints[1].bytes() + part.ints[2].bytes() + part.ints[3].bytes());
        bits += part.ints[0].bytes();
    }
    const unsigned char seq = V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED;
    return derElement(seq, derElement(seq, alg) + derElement(V_ASN1_BIT_STRING, bits));
}

// The public key of a whole DER file in the form of the record's public
// part: an RSA or a DSA key, told by its shape; null for anything else.
// The bare shape names no algorithm, and other structures have it too:
// only a file whose values fileKind judged those of a key may come here.
EVP_PKEY *publicKeyDer::typeSpecificPublicKey(const QByteArray &der)
{
    if (der.isEmpty())
        return nullptr;
    const auto *d = reinterpret_cast<const unsigned char *>(der.constData());
    for (int type : { EVP_PKEY_RSA, EVP_PKEY_DSA }) {
        PublicPart part;
        if (!parsePublicPart(type, d, d + der.size(), &part) || part.total != der.size())
            continue;
        const QByteArray spki = spkiOfPublicPart(type, der);
        if (spki.isEmpty())
            continue;
        const auto *q = reinterpret_cast<const unsigned char *>(spki.constData());
        return d2i_PUBKEY(nullptr, &q, long(spki.size()));
    }
    return nullptr;
}
