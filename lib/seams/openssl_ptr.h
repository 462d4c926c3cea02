/*
 * Defines std::unique_ptr aliases whose deleter calls the type's own free function and never
 * passes it a null pointer. Stacks get helpers that free every element before the stack itself, a
 * BIO is freed with its whole chain, and a secret BIGNUM is cleared before it is released.
 */
#ifndef ROZI_OPENSSL_PTR_H
#define ROZI_OPENSSL_PTR_H

// Owning pointers for every libcrypto type we hold, so error paths free
// nothing by hand. Shared copies use the library's up_ref.

#include <memory>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace rozi_detail {
// The free function is a template argument, so the deleter holds no state and no deleter object
// has to be passed when an alias is built.
template <typename T, void (*F)(T *)>
struct Deleter {
    void operator()(T *p) const { if (p) F(p); }
};
// BIO_free_all frees the BIO and every BIO chained behind it, so a pushed filter chain goes with
// its head.
inline void bioFree(BIO *b) { BIO_free_all(b); }
// BN_clear_free zeroes the number's memory before freeing it, for values that are secret;
// BignumPtr uses plain BN_free.
inline void bnClearFree(BIGNUM *b) { BN_clear_free(b); }
// The pop_free helpers free each element with the given function and then the stack; freeing only
// the stack would leave the elements allocated.
inline void extStackFree(STACK_OF(X509_EXTENSION) *s) { sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free); }
inline void x509StackFree(STACK_OF(X509) *s) { sk_X509_pop_free(s, X509_free); }
inline void pkcs7StackFree(STACK_OF(PKCS7) *s) { sk_PKCS7_pop_free(s, PKCS7_free); }
inline void safeBagStackFree(STACK_OF(PKCS12_SAFEBAG) *s) { sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free); }
// Plain functions give the template a function pointer for OPENSSL_free, which is a macro.
inline void charsFree(char *p) { OPENSSL_free(p); }
inline void bytesFree(unsigned char *p) { OPENSSL_free(p); }
}

// Each use names the alias, the type it owns and its free function: X509Ptr owns an X509 and
// releases it with X509_free.
#define ROZI_PTR(Alias, Type, Free) \
    using Alias = std::unique_ptr<Type, rozi_detail::Deleter<Type, Free>>

ROZI_PTR(Asn1IntegerPtr, ASN1_INTEGER, ASN1_INTEGER_free);
ROZI_PTR(Asn1ObjectPtr, ASN1_OBJECT, ASN1_OBJECT_free);
ROZI_PTR(Asn1StringPtr, ASN1_STRING, ASN1_STRING_free);
ROZI_PTR(Asn1TimePtr, ASN1_TIME, ASN1_TIME_free);
ROZI_PTR(AuthorityKeyIdPtr, AUTHORITY_KEYID, AUTHORITY_KEYID_free);
ROZI_PTR(BasicConstraintsPtr, BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free);
ROZI_PTR(BignumPtr, BIGNUM, BN_free);
ROZI_PTR(SecretBignumPtr, BIGNUM, rozi_detail::bnClearFree);
ROZI_PTR(BnCtxPtr, BN_CTX, BN_CTX_free);
ROZI_PTR(ConfPtr, CONF, NCONF_free);
ROZI_PTR(BioPtr, BIO, rozi_detail::bioFree);
ROZI_PTR(EvpCipherCtxPtr, EVP_CIPHER_CTX, EVP_CIPHER_CTX_free);
ROZI_PTR(EvpMdCtxPtr, EVP_MD_CTX, EVP_MD_CTX_free);
ROZI_PTR(EvpPkeyPtr, EVP_PKEY, EVP_PKEY_free);
ROZI_PTR(EvpPkeyCtxPtr, EVP_PKEY_CTX, EVP_PKEY_CTX_free);
ROZI_PTR(NetscapeSpkiPtr, NETSCAPE_SPKI, NETSCAPE_SPKI_free);
// Bytes and text the library allocated for the caller.
ROZI_PTR(OpensslBytesPtr, unsigned char, rozi_detail::bytesFree);
ROZI_PTR(OpensslCharsPtr, char, rozi_detail::charsFree);
ROZI_PTR(Pbe1ParamPtr, PBEPARAM, PBEPARAM_free);
ROZI_PTR(Pbe2ParamPtr, PBE2PARAM, PBE2PARAM_free);
ROZI_PTR(Pbkdf2ParamPtr, PBKDF2PARAM, PBKDF2PARAM_free);
ROZI_PTR(Pkcs7Ptr, PKCS7, PKCS7_free);
ROZI_PTR(Pkcs8PrivPtr, PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free);
ROZI_PTR(Pkcs7StackPtr, STACK_OF(PKCS7), rozi_detail::pkcs7StackFree);
ROZI_PTR(Pkcs12Ptr, PKCS12, PKCS12_free);
ROZI_PTR(SafeBagStackPtr, STACK_OF(PKCS12_SAFEBAG), rozi_detail::safeBagStackFree);
ROZI_PTR(ScryptParamsPtr, SCRYPT_PARAMS, SCRYPT_PARAMS_free);
ROZI_PTR(X509Ptr, X509, X509_free);
ROZI_PTR(X509AlgorPtr, X509_ALGOR, X509_ALGOR_free);
ROZI_PTR(X509CrlPtr, X509_CRL, X509_CRL_free);
ROZI_PTR(X509ExtensionPtr, X509_EXTENSION, X509_EXTENSION_free);
ROZI_PTR(X509ExtStackPtr, STACK_OF(X509_EXTENSION), rozi_detail::extStackFree);
ROZI_PTR(X509NamePtr, X509_NAME, X509_NAME_free);
ROZI_PTR(X509ReqPtr, X509_REQ, X509_REQ_free);
ROZI_PTR(X509RevokedPtr, X509_REVOKED, X509_REVOKED_free);
ROZI_PTR(X509SigPtr, X509_SIG, X509_SIG_free);
ROZI_PTR(X509StackPtr, STACK_OF(X509), rozi_detail::x509StackFree);

#undef ROZI_PTR

#endif
