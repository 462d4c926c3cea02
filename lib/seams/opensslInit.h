#ifndef ROZI_OPENSSL_INIT_H
#define ROZI_OPENSSL_INIT_H

// Loads the "default" and "legacy" providers (old PKCS#12 files need RC2-40
// from the legacy one). Safe to call more than once; returns false when a
// provider could not be loaded.
bool opensslInit();

#endif
