#ifndef ROZI_PKI_PVK_H
#define ROZI_PKI_PVK_H

#include <openssl/bio.h>
#include <openssl/evp.h>

#include "openssl_ptr.h"

// RSA private keys in the Microsoft PVK file format, unencrypted only.

// Reads one PVK file from bio (at its start). The magic may follow any
// leading bytes. Returns null, leaving nothing in the error queue, for
// anything that is not an unencrypted RSA private key, and, when checked,
// one whose parts do not agree (keyParts); a caller that checks them
// itself can say which part it is.
EvpPkeyPtr pvk_read_key(BIO *bio, bool checked = true);

// Writes key as an unencrypted PVK file. False for a key that is not RSA,
// one whose numbers do not fit the format, or a short write.
bool pvk_write_key(BIO *bio, EVP_PKEY *key);

#endif
