/*
 * Reads a DER certificate once through a trimmed ASN.1 template that leaves the subject's public
 * key undecoded. It then stores a copy of the DER in one heap block, together with the offset of
 * each part and hashes of the issuer and subject names. Accessors decode single parts from those
 * offsets on demand, and decode() produces the full library object. verify, issuedBy and
 * basicConstraintsCa answer from the raw bytes and return -1 for any case they leave to the
 * library's full decoder. An item whose parse has not succeeded holds no block and gives empty
 * results.
 */
#include "x509Light.h"

#include <QVarLengthArray>

#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include <openssl/asn1t.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include "a1int.h"
#include "a1time.h"

namespace {

// The certificate's grammar as the library's decoder reads it, with the
// subject's key kept as its algorithm and bit string: every part the library
// checks when it decodes a certificate is checked here too, except the key
// itself, whose decoding is what makes a full decode dear (and which the
// library's decoder tolerates failing anyway).
struct LightKey {
    X509_ALGOR *algor;
    // Kept as the raw bit string, so the key's algorithm-specific decoding never runs during a
    // parse.
    ASN1_BIT_STRING *publicKey;
};

// Fields follow TBSCertificate order; version [0], the unique identifiers [1] and [2] and the
// extensions [3] are optional.
struct LightTbs {
    ASN1_INTEGER *version;
    ASN1_INTEGER *serialNumber;
    X509_ALGOR *signature;
    X509_NAME *issuer;
    X509_VAL *validity;
    X509_NAME *subject;
    LightKey *key;
    ASN1_BIT_STRING *issuerUID;
    ASN1_BIT_STRING *subjectUID;
    STACK_OF(X509_EXTENSION) *extensions;
};

struct LightCert {
    LightTbs *tbs;
    X509_ALGOR *sigAlg;
    ASN1_BIT_STRING *signature;
};

// The static_ template ends keep these item descriptions local to this file.
ASN1_SEQUENCE(LightKey) = {
    ASN1_SIMPLE(LightKey, algor, X509_ALGOR),
    ASN1_SIMPLE(LightKey, publicKey, ASN1_BIT_STRING),
} static_ASN1_SEQUENCE_END(LightKey)

ASN1_SEQUENCE(LightTbs) = {
    ASN1_EXP_OPT(LightTbs, version, ASN1_INTEGER, 0),
    ASN1_SIMPLE(LightTbs, serialNumber, ASN1_INTEGER),
    ASN1_SIMPLE(LightTbs, signature, X509_ALGOR),
    ASN1_SIMPLE(LightTbs, issuer, X509_NAME),
    ASN1_SIMPLE(LightTbs, validity, X509_VAL),
    ASN1_SIMPLE(LightTbs, subject, X509_NAME),
    ASN1_SIMPLE(LightTbs, key, LightKey),
    ASN1_IMP_OPT(LightTbs, issuerUID, ASN1_BIT_STRING, 1),
    ASN1_IMP_OPT(LightTbs, subjectUID, ASN1_BIT_STRING, 2),
    ASN1_EXP_SEQUENCE_OF_OPT(LightTbs, extensions, X509_EXTENSION, 3),
} static_ASN1_SEQUENCE_END(LightTbs)

ASN1_SEQUENCE(LightCert) = {
    ASN1_SIMPLE(LightCert, tbs, LightTbs),
    ASN1_SIMPLE(LightCert, sigAlg, X509_ALGOR),
    ASN1_SIMPLE(LightCert, signature, ASN1_BIT_STRING),
} static_ASN1_SEQUENCE_END(LightCert)

struct LightCertFree {
    // Frees the whole tree the template decoded, its nested library objects included.
    void operator()(LightCert *c) const
    {
        ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(c), ASN1_ITEM_rptr(LightCert));
    }
};

// One element's header: tag byte, header length and content length. Only
// low tag numbers and definite lengths; everything is checked against end.
struct Tlv {
    // The fields are 64-bit, so a four-byte length plus its header cannot overflow.
    const unsigned char *start = nullptr;
    unsigned char tag = 0;
    qint64 hdr = 0;
    qint64 len = 0;
    qint64 total() const { return hdr + len; }
    const unsigned char *content() const { return start + hdr; }
    const unsigned char *end() const { return start + hdr + len; }
};

// Example: the bytes 30 82 01 0a give n = 2, len = 0x010a = 266 and hdr = 4, so total() is 270.
// Non-minimal length forms are accepted here; minimalHeader rejects them separately.
bool readTlv(const unsigned char *p, const unsigned char *end, Tlv *t)
{
    if (p >= end || end - p < 2)
        return false;
    const unsigned char tag = p[0];
    if ((tag & 0x1f) == 0x1f)
        return false;
    qint64 hdr = 2;
    qint64 len = p[1];
    if (len & 0x80) {
        const int n = int(len & 0x7f);
        // Indefinite lengths and absurd ones are left to the full decoder.
        if (n == 0 || n > 4 || end - p < 2 + n)
            return false;
        len = 0;
        for (int i = 0; i < n; i++)
            len = (len << 8) | p[2 + i];
        hdr = 2 + n;
    }
    if (len > (end - p) - hdr)
        return false;
    t->start = p;
    t->tag = tag;
    t->hdr = hdr;
    t->len = len;
    return true;
}

// True only for the shortest length form. Example: len 0x7f needs hdr 2, so 81 7f (hdr 3) fails;
// len 300 needs two length bytes, so hdr must be 4.
bool minimalHeader(const Tlv &t)
{
    if (t.len < 0x80)
        return t.hdr == 2;
    int n = 0;
    for (qint64 l = t.len; l; l >>= 8)
        n++;
    return t.hdr == 2 + n;
}

// Reads the next element of a constructed one: it must carry tag and lie
// inside [*p, end); *p steps past it.
bool next(const unsigned char **p, const unsigned char *end, unsigned char tag, Tlv *t)
{
    // On a mismatch *p is left where it was.
    if (!readTlv(*p, end, t) || t->tag != tag)
        return false;
    *p = t->end();
    return true;
}

// Re-encodes obj and compares the result with the bytes it was read from; a failed encoding (len
// <= 0) counts as different.
template <typename T>
bool sameEncoding(const T *obj, int (*i2d)(const T *, unsigned char **), const Tlv &raw)
{
    unsigned char *out = nullptr;
    const int len = i2d(obj, &out);
    const bool same = len > 0 && len == raw.total() && memcmp(out, raw.start, size_t(len)) == 0;
    OPENSSL_free(out);
    return same;
}

} // namespace

// One allocation holds the header, with the DER placed directly after it; the braces zero every
// header field.
x509Light::Block *x509Light::allocate(quint32 size)
{
    void *mem = ::operator new(sizeof(Block) + size);
    return new (mem) Block{};
}

// Offsets are relative to the start of the DER, so copying header and data as one run of bytes
// keeps them valid.
x509Light::x509Light(const x509Light &other)
{
    if (other.block) {
        block = allocate(other.block->size);
        memcpy(static_cast<void *>(block), other.block, sizeof(Block) + other.block->size);
    }
}

// Building the copy before touching this item means a failed allocation leaves the current content
// intact.
x509Light &x509Light::operator=(const x509Light &other)
{
    if (this != &other) {
        x509Light copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// The source is left null, so its destructor frees nothing.
x509Light &x509Light::operator=(x509Light &&other) noexcept
{
    if (this != &other) {
        clear();
        block = other.block;
        other.block = nullptr;
    }
    return *this;
}

// Deleting a null block does nothing, which lets parse and move call this unconditionally.
void x509Light::clear()
{
    ::operator delete(block);
    block = nullptr;
}

const unsigned char *x509Light::derData() const
{
    return block ? reinterpret_cast<const unsigned char *>(block + 1) : nullptr;
}

QByteArray x509Light::bytes() const
{
    return block ? QByteArray(reinterpret_cast<const char *>(derData()), int(block->size))
                 : QByteArray();
}

// An offset at or past the DER size marks an absent part (parse stores derLen for a certificate
// without extensions); the header is read again to obtain the length.
int x509Light::length(Part which) const
{
    if (!block || block->at[which] >= block->size)
        return 0;
    Tlv t;
    const unsigned char *const start = derData();
    if (!readTlv(start + block->at[which], start + block->size, &t))
        return 0;
    return int(t.total());
}

QByteArray x509Light::part(Part which) const
{
    const int len = length(which);
    return len ? QByteArray(reinterpret_cast<const char *>(data(which)), len) : QByteArray();
}

const unsigned char *x509Light::data(Part which) const
{
    return block ? derData() + block->at[which] : nullptr;
}

// A byte comparison of the DER names: equal names written in different encodings compare unequal,
// and an absent part never matches.
bool x509Light::issuerBytesAreSubjectOf(const x509Light &other) const
{
    const int len = length(Issuer);
    return len > 0 && len == other.length(Subject) &&
           memcmp(data(Issuer), other.data(Subject), size_t(len)) == 0;
}

// Malformed when the template decoder rejects the input; NeedsFullDecode when the bytes decode but
// cannot be walked or their outer layers are not in canonical form; Parsed otherwise. Bytes after
// the certificate are ignored, and *used receives the count consumed. The previous content is
// replaced only on Parsed.
x509Light::Result x509Light::parse(const unsigned char *p, long size, long *used)
{
    if (!p || size <= 0)
        return Malformed;
    const unsigned char *in = p;
    std::unique_ptr<LightCert, LightCertFree> cert(reinterpret_cast<LightCert *>(
        ASN1_item_d2i(nullptr, &in, size, ASN1_ITEM_rptr(LightCert))));
    if (!cert)
        return Malformed;
    // The decoder moved in past the certificate, so end bounds the certificate alone and not the
    // whole input.
    const unsigned char *const end = in;

    // Where the parts lie. The structure was just decoded, so only forms the
    // walker does not follow (indefinite lengths, high tag numbers) fail here.
    Tlv outer, tbs, version, serial, innerAlg, issuer, validity, notBefore, notAfter, subject, key,
        outerAlg, sig;
    // The outer SEQUENCE must span exactly what the decoder consumed; anything else signals a form
    // the walker does not follow.
    if (!readTlv(p, end, &outer) || outer.tag != 0x30 || outer.end() != end)
        return NeedsFullDecode;
    const unsigned char *q = outer.content();
    if (!next(&q, end, 0x30, &tbs) || !next(&q, end, 0x30, &outerAlg) || !next(&q, end, 0x03, &sig) ||
        q != end)
        return NeedsFullDecode;
    const unsigned char *t = tbs.content();
    // The version is optional: only a leading [0] element is stepped over.
    if (readTlv(t, tbs.end(), &version) && version.tag == 0xa0)
        t = version.end();
    const unsigned char *v = nullptr;
    if (!next(&t, tbs.end(), 0x02, &serial) || !next(&t, tbs.end(), 0x30, &innerAlg) ||
        !next(&t, tbs.end(), 0x30, &issuer) || !next(&t, tbs.end(), 0x30, &validity))
        return NeedsFullDecode;
    v = validity.content();
    // Validity must contain exactly two times, with the second ending where the SEQUENCE ends.
    if (!readTlv(v, validity.end(), &notBefore) || !readTlv(notBefore.end(), validity.end(), &notAfter) ||
        notAfter.end() != validity.end())
        return NeedsFullDecode;
    if (!next(&t, tbs.end(), 0x30, &subject) || !next(&t, tbs.end(), 0x30, &key))
        return NeedsFullDecode;
    // The unique identifiers ([1], [2]) may come before the extensions [3].
    Tlv extensions;
    bool hasExtensions = false;
    // Walks every remaining element up to the end of the to-be-signed part; only a [3] element is
    // recorded.
    for (Tlv e; t < tbs.end(); t = e.end()) {
        if (!readTlv(t, tbs.end(), &e))
            return NeedsFullDecode;
        if (e.tag == 0xa3) {
            extensions = e;
            hasExtensions = true;
        }
    }

    // Written again, a decoded certificate keeps its to-be-signed bytes as
    // read but encodes its outer layers anew: the bytes kept here are the
    // ones a decoded copy would write only when those layers are already in
    // that form.
    if (!minimalHeader(outer) || !sameEncoding<X509_ALGOR>(cert->sigAlg, i2d_X509_ALGOR, outerAlg) ||
        !sameEncoding<ASN1_BIT_STRING>(cert->signature, i2d_ASN1_BIT_STRING, sig))
        return NeedsFullDecode;

    // Computed from the decoded names; nameKey returns 0 when a hash cannot be made.
    const quint64 iKey = nameKey(cert->tbs->issuer);
    const quint64 sKey = nameKey(cert->tbs->subject);

    const quint32 derLen = quint32(end - p);
    Block *b = allocate(derLen);
    b->size = derLen;
    memcpy(static_cast<void *>(b + 1), p, derLen);
    b->issKey = iKey;
    b->subjKey = sKey;
    const std::pair<Part, const Tlv *> parts[] = {
        { Tbs, &tbs },           { Serial, &serial },       { InnerAlg, &innerAlg },
        { Issuer, &issuer },     { NotBefore, &notBefore }, { NotAfter, &notAfter },
        { Subject, &subject },   { Key, &key },             { OuterAlg, &outerAlg },
        { Sig, &sig },
    };
    for (const auto &[which, e] : parts)
        b->at[which] = quint32(e->start - p);
    // derLen serves as the "absent" offset, which length() turns into 0.
    b->at[Extensions] = hasExtensions ? quint32(extensions.start - p) : derLen;
    // The old block is released only after every check has passed, so a failed parse keeps what
    // was there.
    clear();
    block = b;
    if (used)
        *used = long(end - p);
    return Parsed;
}

// A full library decode of the stored bytes, made anew on each call; null when nothing has been
// parsed.
X509Ptr x509Light::decode() const
{
    if (!block)
        return X509Ptr();
    const unsigned char *p = derData();
    return X509Ptr(d2i_X509(nullptr, &p, long(block->size)));
}

// Returns the BIT STRING content of a SubjectPublicKeyInfo, its leading unused-bits count
// included. The result is empty when the input is not a SEQUENCE of a SEQUENCE and a BIT STRING
// filling the input exactly.
QByteArray x509Light::keyBits(const QByteArray &spki)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(spki.constData());
    long len = 0;
    int tag = 0, cls = 0;
    // Definite lengths only, each checked against what is left.
    int ret = ASN1_get_object(&p, &len, &tag, &cls, spki.size());
    if (ret != V_ASN1_CONSTRUCTED || tag != V_ASN1_SEQUENCE || cls != V_ASN1_UNIVERSAL)
        return QByteArray();
    const unsigned char *const end = p + len;
    if (end != reinterpret_cast<const unsigned char *>(spki.constData()) + spki.size())
        return QByteArray();
    // The algorithm SEQUENCE is skipped without reading inside, so two keys compare by their bits
    // alone.
    ret = ASN1_get_object(&p, &len, &tag, &cls, end - p);
    if (ret != V_ASN1_CONSTRUCTED || tag != V_ASN1_SEQUENCE || cls != V_ASN1_UNIVERSAL)
        return QByteArray();
    p += len;
    ret = ASN1_get_object(&p, &len, &tag, &cls, end - p);
    // A return of 0 means primitive and definite; the bit string must end exactly at the end of
    // the outer SEQUENCE.
    if (ret != 0 || tag != V_ASN1_BIT_STRING || cls != V_ASN1_UNIVERSAL || len < 1 || p + len != end)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(p), int(len));
}

// Errors from a failed hash are popped from the queue; 0 serves both for a null name and for a
// failed hash.
quint64 x509Light::nameKey(const X509_NAME *name)
{
    if (!name)
        return 0;
    int ok = 0;
    ERR_set_mark();
    const unsigned long h = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
    ERR_pop_to_mark();
    return ok ? quint64(h) : 0;
}

// Decodes only the issuer bytes on each call; the caller owns the result, which is null when
// nothing is parsed.
X509NamePtr x509Light::issuer() const
{
    const unsigned char *p = data(Issuer);
    return X509NamePtr(isNull() ? nullptr : d2i_X509_NAME(nullptr, &p, length(Issuer)));
}

X509NamePtr x509Light::subject() const
{
    const unsigned char *p = data(Subject);
    return X509NamePtr(isNull() ? nullptr : d2i_X509_NAME(nullptr, &p, length(Subject)));
}

// An empty a1int when there is no item or the bytes do not decode.
a1int x509Light::serial() const
{
    const unsigned char *p = data(Serial);
    Asn1IntegerPtr i(isNull() ? nullptr : d2i_ASN1_INTEGER(nullptr, &p, length(Serial)));
    return i ? a1int(i.get()) : a1int();
}

a1time x509Light::notBefore() const
{
    const unsigned char *p = data(NotBefore);
    Asn1TimePtr t(isNull() ? nullptr : d2i_ASN1_TIME(nullptr, &p, length(NotBefore)));
    return a1time(t.get());
}

a1time x509Light::notAfter() const
{
    const unsigned char *p = data(NotAfter);
    Asn1TimePtr t(isNull() ? nullptr : d2i_ASN1_TIME(nullptr, &p, length(NotAfter)));
    return a1time(t.get());
}

// Reads the outer signature algorithm; an unknown OID makes OBJ_obj2nid return NID_undef.
int x509Light::signatureNid() const
{
    if (isNull())
        return NID_undef;
    const unsigned char *p = data(OuterAlg);
    std::unique_ptr<X509_ALGOR, decltype(&X509_ALGOR_free)> alg(
        d2i_X509_ALGOR(nullptr, &p, length(OuterAlg)), X509_ALGOR_free);
    if (!alg)
        return NID_undef;
    const ASN1_OBJECT *obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, alg.get());
    return OBJ_obj2nid(obj);
}

EvpPkeyPtr x509Light::publicKey() const
{
    if (isNull())
        return EvpPkeyPtr();
    const unsigned char *p = data(Key);
    return EvpPkeyPtr(d2i_PUBKEY(nullptr, &p, length(Key)));
}

// Returns 1 for a good signature and 0 for a bad one. It returns -1 when it leaves the question to
// the library: no item or key, inner and outer algorithms differing in bytes, an algorithm with no
// separate digest, a key of another type than the algorithm names, or an SM2 key.
int x509Light::verify(EVP_PKEY *pub) const
{
    if (isNull() || !pub)
        return -1;
    // The library refuses a certificate whose two algorithms differ; the
    // same bytes are the same algorithm, anything else it decides itself.
    const int algLen = length(OuterAlg);
    if (algLen == 0 || length(InnerAlg) != algLen ||
        memcmp(data(InnerAlg), data(OuterAlg), size_t(algLen)) != 0)
        return -1;
    int mdNid = NID_undef, pkeyNid = NID_undef;
    if (!OBJ_find_sigid_algs(signatureNid(), &mdNid, &pkeyNid) || mdNid == NID_undef)
        return -1;
    const EVP_MD *md = EVP_get_digestbynid(mdNid);
    if (!md || !EVP_PKEY_is_a(pub, OBJ_nid2sn(pkeyNid)) || EVP_PKEY_is_a(pub, "SM2"))
        return -1;

    // The signature's bit string: header, the count of unused bits, which
    // must be zero, then the signature itself.
    const unsigned char *s = data(Sig);
    Tlv bits;
    // A missing unused-bits byte, or a nonzero one, fails the signature outright.
    if (!readTlv(s, s + length(Sig), &bits) || bits.len < 1 || bits.content()[0] != 0)
        return 0;
    const unsigned char *sigBytes = bits.content() + 1;
    const size_t sigLen = size_t(bits.len - 1);

    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx)
        return -1;
    ERR_set_mark();
    // The error mark keeps failures of this check from reaching the caller's error queue.
    int ok = EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, pub) == 1;
    if (ok)
        ok = EVP_DigestVerify(ctx.get(), sigBytes, sigLen, data(Tbs), size_t(length(Tbs))) == 1;
    ERR_pop_to_mark();
    return ok ? 1 : 0;
}

// Returns -1 when this certificate's own facts cannot be gathered; otherwise it returns the result
// of the check against issuer.
int x509Light::issuedBy(X509 *issuer) const
{
    QByteArray akid, alg;
    if (isNull() || !issuer || !issuerFacts(&akid, &alg))
        return -1;
    return issuedBy(issuer, akid, alg);
}

// False hands the question to the library. This happens for an unreadable extension list, a proxy
// certificate extension, any extension given twice, an empty authority key identifier, or an empty
// inner algorithm. An absent authority key identifier leaves *akidValue empty.
bool x509Light::issuerFacts(QByteArray *akidValue, QByteArray *innerAlg) const
{
    if (isNull())
        return false;
    akidValue->clear();
    // This certificate's extensions: [3] { SEQUENCE OF Extension }, each
    // { OID, critical BOOLEAN OPTIONAL, OCTET STRING }. Walked in place:
    // the parse checked their grammar.
    if (const int len = length(Extensions)) {
        static const unsigned char akidOid[] = { 0x55, 0x1d, 0x23 };
        static const unsigned char proxyOid[] = { 0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x01, 0x0e };
        const unsigned char *p = data(Extensions);
        Tlv outer, list;
        if (!readTlv(p, p + len, &outer) || !readTlv(outer.content(), outer.end(), &list))
            return false;
        // The views point into this item's block and stay valid only while the item is unchanged.
        QVarLengthArray<QByteArrayView, 16> seen;
        for (const unsigned char *e = list.content(); e < list.end();) {
            Tlv ext, oid, value;
            if (!next(&e, list.end(), 0x30, &ext))
                return false;
            const unsigned char *f = ext.content();
            if (!next(&f, ext.end(), 0x06, &oid))
                return false;
            if (readTlv(f, ext.end(), &value) && value.tag == 0x01)
                f = value.end();
            if (!next(&f, ext.end(), 0x04, &value))
                return false;
            const QByteArrayView id(oid.content(), oid.len);
            // A proxy certificate asks for another key usage, and an
            // extension given twice may make the library refuse the
            // certificate: rare enough to leave to it.
            if (id == QByteArrayView(proxyOid, sizeof proxyOid) || seen.contains(id))
                return false;
            seen.append(id);
            // The OCTET STRING content is the DER of an AuthorityKeyIdentifier, which the static
            // issuedBy decodes.
            if (id == QByteArrayView(akidOid, sizeof akidOid)) {
                *akidValue = QByteArray(reinterpret_cast<const char *>(value.content()), int(value.len));
                // Present but empty is not "none".
                if (akidValue->isEmpty())
                    return false;
            }
        }
    }
    *innerAlg = part(InnerAlg);
    return !innerAlg->isEmpty();
}

// Returns 1 when cA is true, 0 when basicConstraints is absent, false or given more than once, and
// -1 for a null item or an unreadable extension.
int x509Light::basicConstraintsCa() const
{
    if (isNull())
        return -1;
    const int len = length(Extensions);
    if (!len)
        return 0;
    static const unsigned char bcOid[] = { 0x55, 0x1d, 0x13 };
    const unsigned char *p = data(Extensions);
    Tlv outer, list;
    if (!readTlv(p, p + len, &outer) || !readTlv(outer.content(), outer.end(), &list))
        return -1;
    int found = -1;
    int count = 0;
    for (const unsigned char *e = list.content(); e < list.end();) {
        Tlv ext, oid, value;
        if (!next(&e, list.end(), 0x30, &ext))
            return -1;
        const unsigned char *f = ext.content();
        if (!next(&f, ext.end(), 0x06, &oid))
            return -1;
        if (readTlv(f, ext.end(), &value) && value.tag == 0x01)
            f = value.end();
        if (!next(&f, ext.end(), 0x04, &value))
            return -1;
        if (QByteArrayView(oid.content(), oid.len) != QByteArrayView(bcOid, sizeof bcOid))
            continue;
        // BasicConstraints ::= SEQUENCE { cA BOOLEAN DEFAULT FALSE,
        // pathLenConstraint INTEGER OPTIONAL }, and nothing after it.
        count++;
        const unsigned char *v = value.content();
        Tlv seq;
        if (!next(&v, value.end(), 0x30, &seq) || v != value.end())
            return -1;
        const unsigned char *s = seq.content();
        // cA defaults to false, so an empty SEQUENCE, or one holding only a pathLenConstraint,
        // yields 0.
        found = 0;
        if (s < seq.end()) {
            Tlv first;
            if (!readTlv(s, seq.end(), &first))
                return -1;
            // A first element of BOOLEAN is cA; one of INTEGER is pathLenConstraint, leaving cA
            // false.
            if (first.tag == 0x01) {
                if (first.len != 1)
                    return -1;
                // Any nonzero content byte counts as true.
                found = first.content()[0] != 0;
            } else if (first.tag != 0x02) {
                return -1;
            }
        }
    }
    // Given twice, the library takes it for none.
    if (count > 1)
        return 0;
    return count ? found : 0;
}

// Returns X509_V_OK when the issuer passes every check, a library verify error code for the first
// check that fails, or -1 when the authority key identifier or the algorithm cannot be read.
int x509Light::issuedBy(X509 *issuer, const QByteArray &akidValue, const QByteArray &innerAlg)
{
    if (!issuer)
        return -1;
    // The issuer's extensions as the library reads them; one it cannot read
    // makes the library refuse the issuer.
    if (X509_check_purpose(issuer, -1, 0) != 1 || (X509_get_extension_flags(issuer) & EXFLAG_INVALID))
        return X509_V_ERR_UNSPECIFIED;

    AuthorityKeyIdPtr akid;
    if (!akidValue.isEmpty()) {
        const unsigned char *v = reinterpret_cast<const unsigned char *>(akidValue.constData());
        ERR_set_mark();
        akid.reset(d2i_AUTHORITY_KEYID(nullptr, &v, long(akidValue.size())));
        ERR_pop_to_mark();
        // The decode must consume the whole value; trailing bytes reject it.
        if (!akid || v != reinterpret_cast<const unsigned char *>(akidValue.constData()) + akidValue.size())
            return -1;
    }
    // With no authority key identifier, akid stays null and the library's check passes.
    const int akidResult = X509_check_akid(issuer, akid.get());
    if (akidResult != X509_V_OK)
        return akidResult;

    // The algorithm inside the signed part is the one the library compares
    // with the issuer's key type.
    const unsigned char *a = reinterpret_cast<const unsigned char *>(innerAlg.constData());
    X509AlgorPtr alg(d2i_X509_ALGOR(nullptr, &a, long(innerAlg.size())));
    if (!alg)
        return -1;
    const ASN1_OBJECT *obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, alg.get());
    const EVP_PKEY *issuerKey = X509_get0_pubkey(issuer);
    if (!issuerKey)
        return X509_V_ERR_NO_ISSUER_PUBLIC_KEY;
    int keyNid = NID_undef;
    if (!OBJ_find_sigid_algs(OBJ_obj2nid(obj), nullptr, &keyNid))
        return X509_V_ERR_UNSUPPORTED_SIGNATURE_ALGORITHM;
    // An RSA key is also accepted for an RSASSA-PSS signature algorithm.
    if (!EVP_PKEY_is_a(issuerKey, OBJ_nid2sn(keyNid)) &&
        !(EVP_PKEY_is_a(issuerKey, "RSA") && keyNid == NID_rsassaPss))
        return X509_V_ERR_SIGNATURE_ALGORITHM_MISMATCH;

    // Key usage is tested only when the issuer carries the extension.
    if ((X509_get_extension_flags(issuer) & EXFLAG_KUSAGE) && !(X509_get_key_usage(issuer) & KU_KEY_CERT_SIGN))
        return X509_V_ERR_KEYUSAGE_NO_CERTSIGN;
    return X509_V_OK;
}
