#ifndef ROZI_TEST_PBECOUNT_H
#define ROZI_TEST_PBECOUNT_H

#include <QtGlobal>

#include <openssl/x509.h>

// The largest count an INTEGER of four bytes holds: as much work as a file
// can ask for in the library's own int.
const qint64 HUGE_PBE_COUNT = 2147483647;

// Gives a password-based algorithm (PBES1, PBES2 with PBKDF2, or scrypt,
// whose p is set) another iteration count, written into the file as it
// stands; nothing is derived with it. False when alg is none of these.
bool setPbeCount(X509_ALGOR *alg, qint64 count);

#endif
