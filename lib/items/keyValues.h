#ifndef ROZI_KEYVALUES_H
#define ROZI_KEYVALUES_H

#include <QByteArray>
#include <QList>
#include <QString>

// Whether a bare SEQUENCE of INTEGERs, with no algorithm named beside it,
// can hold the public values of a key. Other structures have the same
// shapes as the PKCS#1 RSA public key (two INTEGERs) and the DSA public
// value with its parameters (four): Diffie-Hellman parameters (p and g),
// ECDSA signatures (r and s), anything of small numbers. Only the values
// tell them apart. The checks hold for every key the library makes or can
// use, and their cost is bounded by such keys: a few modular
// exponentiations with an exponent of at most 256 bits, whatever the
// numbers claim.
class keyValues
{
public:
    // ints: the contents of the INTEGERs, in the order of the type's own
    // DER form (RSA: modulus and public exponent; DSA: public value, p, q
    // and g). False for any other type or count.
    static bool plausible(int type, const QList<QByteArray> &ints) { return flaw(type, ints).isEmpty(); }
    // Why ints cannot be the public values of a key of type, in the words
    // of a refusal; empty when they can.
    static QString flaw(int type, const QList<QByteArray> &ints);
};

#endif
