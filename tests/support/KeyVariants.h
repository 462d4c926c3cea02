#ifndef ROZI_KEYVARIANTS_H
#define ROZI_KEYVARIANTS_H

#include <QByteArray>
#include <QString>

#include <tuple>

#include <openssl/evp.h>

#include "openssl_ptr.h"

class pki_key;

// Keys that share their public bits with another key without being it, and
// certificates and requests whose SubjectPublicKeyInfo writes a key in the
// forms that differ from the library's own: what tells apart matching keys
// by their encoding from matching them by their values.
namespace KeyVariants {

// How a certificate's or request's SubjectPublicKeyInfo writes the key.
enum Form {
    // As the library writes it.
    Plain,
    // rsaEncryption without its NULL parameters: the same key.
    RsaWithoutNull,
    // RSASSA-PSS over the same modulus and exponent: another key type.
    RsaPss,
};

// A 1024-bit RSA or DSA key pair, made anew.
EvpPkeyPtr generate(int type);
// A private RSA key over the same primes (so the same modulus) with the
// public exponent e; null when e does not fit them.
EvpPkeyPtr rsaOtherExponent(EVP_PKEY *rsa, unsigned long e);
// A private DSA key with the same public value as dsa under other domain
// parameters: the same p and q, dsa's public value as generator, 1 as
// private value.
EvpPkeyPtr dsaSameY(EVP_PKEY *dsa);
// The keys the holder tests match against each other, in this order: an RSA
// key, one over its modulus with another exponent, a DSA key, one with its
// public value, and an RSA signer. Any that could not be made is null.
std::tuple<EvpPkeyPtr, EvpPkeyPtr, EvpPkeyPtr, EvpPkeyPtr, EvpPkeyPtr> holderKeys();

// The DER of a certificate (issued by "Absent CA") and of a request for key
// (its public part, written in form), signed by signer.
QByteArray certificateDer(EVP_PKEY *key, Form form, EVP_PKEY *signer, const QString &cn);
QByteArray requestDer(EVP_PKEY *key, Form form, EVP_PKEY *signer, const QString &cn);

// A key item as the key list reads it from its record: the private part
// encrypted under the empty password, the public part held as bytes.
pki_key *storedKey(EVP_PKEY *key, const QString &name);

}

#endif
