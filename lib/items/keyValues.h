#ifndef ROZI_KEYVALUES_H
#define ROZI_KEYVALUES_H

#include <QByteArray>
#include <QList>

// Whether a bare SEQUENCE of INTEGERs, with no algorithm named beside it,
// can hold the public values of a key. Other structures have the same
// shapes as the PKCS#1 RSA public key (two INTEGERs) and the DSA public
// value with its parameters (four): Diffie-Hellman parameters (p and g),
// ECDSA signatures (r and s), anything of small numbers. Only the values
// tell them apart. The checks are cheap and hold for every key the library
// makes or can use.
class keyValues
{
public:
    // ints: the contents of the INTEGERs, in the order of the type's own
    // DER form (RSA: modulus and public exponent; DSA: public value, p, q
    // and g). False for any other type or count.
    static bool plausible(int type, const QList<QByteArray> &ints);
};

#endif
