#ifndef ROZI_PKI_PVK_H
#define ROZI_PKI_PVK_H

#include <QByteArray>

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

// What a file whose magic a PVK reader finds holds, for a refusal: an
// encrypted key (which is not read), or one that is not read whole; None
// when there is no PVK header.
enum class PvkHeld { None, Encrypted, Plain };
PvkHeld pvk_held(const QByteArray &data);

// Writes key as an unencrypted PVK file. False for a key that is not RSA,
// one whose numbers do not fit the format, or a short write.
bool pvk_write_key(BIO *bio, EVP_PKEY *key);

#endif
