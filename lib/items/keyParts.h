// Whether the parts of an RSA or DSA private key belong together.
#ifndef ROZI_KEYPARTS_H
#define ROZI_KEYPARTS_H

#include <QString>

#include <openssl/evp.h>

// A private key taken from a file is checked whole before it is stored: a
// damaged part (one flipped byte in a prime, an exponent, the public value)
// still decodes, and signs with a key whose public half does not belong to
// it. The check follows the key's own equations, not the library's pairwise
// check, which also tests the primes (about 50 ms for RSA 2048, 0.35 s for
// RSA 4096): RSA n = p·q, d·e = 1 modulo p - 1 and q - 1, the CRT values
// dP, dQ and qInv; DSA q dividing p - 1, g of order q, 0 < x < q and
// y = g^x mod p. Its cost is a few products of the key's size, and for DSA
// two exponentiations with an exponent of at most 256 bits.
class keyParts
{
public:
    // Why the private parts of key do not agree, naming the part ("n不等于
    // p与q的乘积"); empty when they agree, or when key holds no private part.
    static QString flaw(EVP_PKEY *key);
    // The refusal of the key read from fname whose parts do not agree.
    static QString refusal(const QString &fname, const QString &flaw);
};

#endif
