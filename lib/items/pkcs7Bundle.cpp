#include "pkcs7Bundle.h"

#include <memory>

#include <openssl/asn1t.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>

namespace {

// The library's grammar of the two content types that carry certificates,
// part for part, except that each certificate stays an opaque element (its
// whole encoding) instead of being decoded. Every other part is the
// library's own type, so what this grammar accepts the library's decoder of
// the structure accepts too, given certificates it accepts.
struct BundleSigned {
    ASN1_INTEGER *version;
    STACK_OF(X509_ALGOR) *mdAlgs;
    PKCS7 *contents;
    STACK_OF(ASN1_TYPE) *certs;
    STACK_OF(X509_CRL) *crls;
    STACK_OF(PKCS7_SIGNER_INFO) *signers;
};

struct BundleSignEnvelope {
    ASN1_INTEGER *version;
    STACK_OF(PKCS7_RECIP_INFO) *recipients;
    STACK_OF(X509_ALGOR) *mdAlgs;
    PKCS7_ENC_CONTENT *encData;
    STACK_OF(ASN1_TYPE) *certs;
    STACK_OF(X509_CRL) *crls;
    STACK_OF(PKCS7_SIGNER_INFO) *signers;
};

struct BundleInfo {
    ASN1_OBJECT *type;
    union {
        BundleSigned *sign;
        BundleSignEnvelope *signEnv;
        ASN1_TYPE *other;
    } d;
};

ASN1_SEQUENCE(BundleSigned) = {
    ASN1_SIMPLE(BundleSigned, version, ASN1_INTEGER),
    ASN1_SET_OF(BundleSigned, mdAlgs, X509_ALGOR),
    ASN1_SIMPLE(BundleSigned, contents, PKCS7),
    ASN1_IMP_SEQUENCE_OF_OPT(BundleSigned, certs, ASN1_ANY, 0),
    ASN1_IMP_SET_OF_OPT(BundleSigned, crls, X509_CRL, 1),
    ASN1_SET_OF(BundleSigned, signers, PKCS7_SIGNER_INFO),
} static_ASN1_SEQUENCE_END(BundleSigned)

ASN1_SEQUENCE(BundleSignEnvelope) = {
    ASN1_SIMPLE(BundleSignEnvelope, version, ASN1_INTEGER),
    ASN1_SET_OF(BundleSignEnvelope, recipients, PKCS7_RECIP_INFO),
    ASN1_SET_OF(BundleSignEnvelope, mdAlgs, X509_ALGOR),
    ASN1_SIMPLE(BundleSignEnvelope, encData, PKCS7_ENC_CONTENT),
    ASN1_IMP_SEQUENCE_OF_OPT(BundleSignEnvelope, certs, ASN1_ANY, 0),
    ASN1_IMP_SET_OF_OPT(BundleSignEnvelope, crls, X509_CRL, 1),
    ASN1_SET_OF(BundleSignEnvelope, signers, PKCS7_SIGNER_INFO),
} static_ASN1_SEQUENCE_END(BundleSignEnvelope)

} // namespace

// Outside the anonymous namespace: the table's closing macro declares a
// function it never defines, which there would be an unused one. What the
// macros define is static all the same.

// Any other content type is taken as it comes and left to the library.
ASN1_ADB_TEMPLATE(bundleOther) = ASN1_EXP_OPT(BundleInfo, d.other, ASN1_ANY, 0);

ASN1_ADB(BundleInfo) = {
    ADB_ENTRY(NID_pkcs7_signed, ASN1_EXP_OPT(BundleInfo, d.sign, BundleSigned, 0)),
    ADB_ENTRY(NID_pkcs7_signedAndEnveloped, ASN1_EXP_OPT(BundleInfo, d.signEnv, BundleSignEnvelope, 0)),
} ASN1_ADB_END(BundleInfo, 0, type, 0, &bundleOther_tt, nullptr);

namespace {

ASN1_SEQUENCE(BundleInfo) = {
    ASN1_SIMPLE(BundleInfo, type, ASN1_OBJECT),
    ASN1_ADB_OBJECT(BundleInfo),
} static_ASN1_SEQUENCE_END(BundleInfo)

struct BundleInfoFree {
    void operator()(BundleInfo *b) const
    {
        ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(b), ASN1_ITEM_rptr(BundleInfo));
    }
};

// One certificate of the set.
bool takeCert(const ASN1_TYPE *element, pkcs7Bundle::Entry *out)
{
    // The library's decoder wants a certificate here, which is a SEQUENCE.
    if (!element || element->type != V_ASN1_SEQUENCE)
        return false;
    const ASN1_STRING *enc = element->value.sequence;
    const long size = ASN1_STRING_length(enc);
    return pkcs7Bundle::readCert(ASN1_STRING_get0_data(enc), size, out) == size;
}

} // namespace

long pkcs7Bundle::readCert(const unsigned char *der, long size, Entry *out)
{
    long used = 0;
    if (out->light.parse(der, size, &used) == x509Light::Parsed)
        return used;
    out->light.clear();
    const unsigned char *p = der;
    out->cert.reset(d2i_X509(nullptr, &p, size));
    return out->cert ? long(p - der) : 0;
}

bool pkcs7Bundle::read(const QByteArray &der)
{
    ERR_set_mark();
    const unsigned char *const start = reinterpret_cast<const unsigned char *>(der.constData());
    const unsigned char *p = start;
    std::unique_ptr<BundleInfo, BundleInfoFree> info(reinterpret_cast<BundleInfo *>(
        ASN1_item_d2i(nullptr, &p, long(der.size()), ASN1_ITEM_rptr(BundleInfo))));
    // Every refusal here leaves its report to the library's own decoder.
    ERR_pop_to_mark();
    if (!info)
        return false;

    STACK_OF(ASN1_TYPE) *certs = nullptr;
    switch (OBJ_obj2nid(info->type)) {
    case NID_pkcs7_signed:
        certs = info->d.sign ? info->d.sign->certs : nullptr;
        break;
    case NID_pkcs7_signedAndEnveloped:
        certs = info->d.signEnv ? info->d.signEnv->certs : nullptr;
        break;
    default:
        return false;
    }

    std::vector<Entry> read(size_t(certs ? sk_ASN1_TYPE_num(certs) : 0));
    ERR_set_mark();
    for (size_t i = 0; i < read.size(); i++) {
        if (!takeCert(sk_ASN1_TYPE_value(certs, int(i)), &read[i])) {
            ERR_pop_to_mark();
            return false;
        }
    }
    ERR_pop_to_mark();
    structure = der.left(int(p - start));
    set = certs != nullptr;
    entries = std::move(read);
    return true;
}
