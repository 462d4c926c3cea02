#ifndef ROZI_TEST_DERIVATIONCOUNTER_H
#define ROZI_TEST_DERIVATIONCOUNTER_H

#include <QtGlobal>

// Watches every key the library derives from a password (the PKCS#12 KDF
// of MACs and PBES1, PBKDF2 of PBES2): a provider of our own, preferred
// over the default one, hands each derivation on to the default provider
// and adds up how many ran and the iteration counts they were asked for.
// So a test sees the work a reader does, not the time it takes.
class DerivationCounter
{
public:
    // Once per process, after the library's providers are loaded.
    static bool install();

    static void reset();
    static int derivations();
    static qint64 iterations();

    // While on, every derivation runs one iteration, whatever count it is
    // asked for (and counts the count asked for): files made and read in
    // that time agree with each other, and counts near the limit cost
    // nothing. Files made by anything else do not open then.
    static void setOneIteration(bool on);
};

#endif
