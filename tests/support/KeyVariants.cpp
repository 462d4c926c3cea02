/*
 * Makes key pairs through OpenSSL's EVP and parameter-builder interfaces and derives keys that
 * share public values with another key. It also wraps keys into certificate or request DER whose
 * public key is rewritten in a chosen form. holderKeys strings generate, rsaOtherExponent and
 * dsaSameY together. The DER builders sign after the rewrite, so the signature covers the
 * SubjectPublicKeyInfo as rewritten.
 */
#include "KeyVariants.h"

#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include "TestPki.h"
#include "derOf.h"
#include "pki_key.h"

namespace KeyVariants {

namespace {

BIGNUM *bnParam(EVP_PKEY *k, const char *name)
{
    // The BIGNUM returned is a new one the caller frees; it is null when the key lacks that
    // parameter.
    BIGNUM *bn = nullptr;
    EVP_PKEY_get_bn_param(k, name, &bn);
    return bn;
}

EvpPkeyPtr fromParams(const char *type, OSSL_PARAM_BLD *bld)
{
    // The builder stays the caller's; the key is null if the parameters, the context or the key
    // cannot be made.
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY *out = nullptr;
    if (params && ctx && EVP_PKEY_fromdata_init(ctx.get()) > 0)
        EVP_PKEY_fromdata(ctx.get(), &out, EVP_PKEY_KEYPAIR, params);
    OSSL_PARAM_free(params);
    return EvpPkeyPtr(out);
}

// Writes the key of pub in form; the library's own form is left alone.
void rewrite(X509_PUBKEY *pub, EVP_PKEY *key, Form form)
{
    if (form == Plain)
        return;
    unsigned char *bits = nullptr;
    // For RSA, i2d_PublicKey writes the modulus and exponent as a PKCS#1 RSAPublicKey, the bit
    // string a SubjectPublicKeyInfo carries.
    const int len = i2d_PublicKey(key, &bits);
    const int nid = form == RsaPss ? NID_rsassaPss : NID_rsaEncryption;
    // V_ASN1_UNDEF leaves the algorithm without parameters, which gives rsaEncryption without
    // NULL; the set0 call takes over bits.
    X509_PUBKEY_set0_param(pub, OBJ_nid2obj(nid), V_ASN1_UNDEF, nullptr, bits, len);
}

X509_NAME *nameOf(const QString &cn)
{
    X509_NAME *n = X509_NAME_new();
    // Length -1 lets the call measure the NUL-terminated text; the temporary UTF-8 array lives
    // until the call returns.
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char *>(cn.toUtf8().constData()),
                               -1, -1, 0);
    return n;
}

}

EvpPkeyPtr generate(int type)
{
    if (type == EVP_PKEY_RSA)
        return EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(1024)));
    // DSA takes two steps: 1024-bit domain parameters first, then a key over them. paramHolder
    // frees the parameters once the key is made.
    EvpPkeyCtxPtr pctx(EVP_PKEY_CTX_new_id(EVP_PKEY_DSA, nullptr));
    EVP_PKEY *params = nullptr;
    if (!pctx || EVP_PKEY_paramgen_init(pctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx.get(), 1024) <= 0 ||
        EVP_PKEY_paramgen(pctx.get(), &params) <= 0)
        return EvpPkeyPtr();
    EvpPkeyPtr paramHolder(params);
    EvpPkeyCtxPtr kctx(EVP_PKEY_CTX_new(params, nullptr));
    EVP_PKEY *made = nullptr;
    if (!kctx || EVP_PKEY_keygen_init(kctx.get()) <= 0)
        return EvpPkeyPtr();
    EVP_PKEY_keygen(kctx.get(), &made);
    return EvpPkeyPtr(made);
}

EvpPkeyPtr rsaOtherExponent(EVP_PKEY *rsa, unsigned long e)
{
    BignumPtr n(bnParam(rsa, OSSL_PKEY_PARAM_RSA_N));
    BignumPtr p(bnParam(rsa, OSSL_PKEY_PARAM_RSA_FACTOR1));
    BignumPtr q(bnParam(rsa, OSSL_PKEY_PARAM_RSA_FACTOR2));
    BignumPtr iqmp(bnParam(rsa, OSSL_PKEY_PARAM_RSA_COEFFICIENT1));
    BnCtxPtr ctx(BN_CTX_new());
    // phi = (p-1)(q-1), d = e^-1 mod phi, and the CRT exponents are d mod (p-1) and d mod (q-1);
    // the coefficient depends only on p and q and is reused. With toy primes 5 and 11, phi is 40,
    // and e 3 gives d 27, since 3·27 = 81 = 2·40 + 1.
    BignumPtr pm1(BN_dup(p.get())), qm1(BN_dup(q.get())), phi(BN_new()), bnE(BN_new()),
        d(BN_new()), dmp1(BN_new()), dmq1(BN_new());
    BN_sub_word(pm1.get(), 1);
    BN_sub_word(qm1.get(), 1);
    BN_mul(phi.get(), pm1.get(), qm1.get(), ctx.get());
    BN_set_word(bnE.get(), e);
    // No inverse exists when e shares a factor with phi; e 5 against phi 40 returns null here.
    if (!BN_mod_inverse(d.get(), bnE.get(), phi.get(), ctx.get()))
        return EvpPkeyPtr();
    BN_mod(dmp1.get(), d.get(), pm1.get(), ctx.get());
    BN_mod(dmq1.get(), d.get(), qm1.get(), ctx.get());
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bnE.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, d.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, p.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, q.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp.get());
    EvpPkeyPtr out = fromParams("RSA", bld);
    OSSL_PARAM_BLD_free(bld);
    return out;
}

EvpPkeyPtr dsaSameY(EVP_PKEY *dsa)
{
    BignumPtr p(bnParam(dsa, OSSL_PKEY_PARAM_FFC_P));
    BignumPtr q(bnParam(dsa, OSSL_PKEY_PARAM_FFC_Q));
    BignumPtr y(bnParam(dsa, OSSL_PKEY_PARAM_PUB_KEY));
    BignumPtr one(BN_new());
    BN_one(one.get());
    // y lies in the subgroup of order q, so it generates it, and y^1 = y.
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_P, p.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_Q, q.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_G, y.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PUB_KEY, y.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, one.get());
    EvpPkeyPtr out = fromParams("DSA", bld);
    OSSL_PARAM_BLD_free(bld);
    return out;
}

std::tuple<EvpPkeyPtr, EvpPkeyPtr, EvpPkeyPtr, EvpPkeyPtr, EvpPkeyPtr> holderKeys()
{
    EvpPkeyPtr rsa = generate(EVP_PKEY_RSA), dsa = generate(EVP_PKEY_DSA);
    EvpPkeyPtr rsaOtherE, dsaVariant;
    // Not every exponent fits the primes' totient: the first that does.
    for (unsigned long e : { 3ul, 5ul, 17ul, 257ul, 65539ul }) {
        if (!rsa)
            break;
        // With primes 7 and 13, phi 72 rejects 3 and accepts 5 (5·29 = 145 = 2·72 + 1).
        rsaOtherE = rsaOtherExponent(rsa.get(), e);
        if (rsaOtherE)
            break;
    }
    if (dsa)
        dsaVariant = dsaSameY(dsa.get());
    EvpPkeyPtr signer = generate(EVP_PKEY_RSA);
    return { std::move(rsa), std::move(rsaOtherE), std::move(dsa), std::move(dsaVariant), std::move(signer) };
}

QByteArray certificateDer(EVP_PKEY *key, Form form, EVP_PKEY *signer, const QString &cn)
{
    X509Ptr x(X509_new());
    X509_set_version(x.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 7);
    // Issued by a CA no list holds: the certificate finds no signer, and
    // stays in its DER form.
    X509NamePtr name(nameOf(cn)), issuer(nameOf("Absent CA"));
    X509_set_subject_name(x.get(), name.get());
    X509_set_issuer_name(x.get(), issuer.get());
    X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400L * 365);
    // X509_set_pubkey writes the key in the library's own form, and rewrite replaces it for the
    // other forms before signing.
    if (X509_set_pubkey(x.get(), key) != 1)
        return QByteArray();
    rewrite(X509_get_X509_PUBKEY(x.get()), key, form);
    // Any failing step gives an empty array.
    if (X509_sign(x.get(), signer, EVP_sha256()) <= 0)
        return QByteArray();
    return derOf<X509>(x.get(), i2d_X509);
}

QByteArray requestDer(EVP_PKEY *key, Form form, EVP_PKEY *signer, const QString &cn)
{
    X509ReqPtr r(X509_REQ_new());
    X509NamePtr name(nameOf(cn));
    X509_REQ_set_subject_name(r.get(), name.get());
    if (X509_REQ_set_pubkey(r.get(), key) != 1)
        return QByteArray();
    rewrite(X509_REQ_get_X509_PUBKEY(r.get()), key, form);
    if (X509_REQ_sign(r.get(), signer, EVP_sha256()) <= 0)
        return QByteArray();
    return derOf<X509_REQ>(r.get(), i2d_X509_REQ);
}

pki_key *storedKey(EVP_PKEY *key, const QString &name)
{
    // made works on a duplicate, so key stays the caller's and unchanged. Its encrypted record
    // bytes are loaded into a new item under name, which the caller owns.
    pki_key made(EVP_PKEY_dup(key));
    made.encryptWithEmptyPass();
    auto *stored = new pki_key(name);
    TestPki::loadBody(*stored, made.toData());
    return stored;
}

}
