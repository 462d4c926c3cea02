#ifndef ROZI_LOAD_KEY_H
#define ROZI_LOAD_KEY_H

#include "load_base.h"

// Private and public RSA or DSA keys: DER, PVK, PEM (with a password
// prompt) and PKCS#8. One key per file; a PEM file's other blocks are
// named to the operator as not imported.
class load_key : public load_base
{
public:
    enum Certificates {
        // The key alone (the key page).
        keyOnly,
        // The key and every certificate of a PEM file (a PEM file that
        // starts with a key: a certificate exported with its key, or a
        // key and its certificate put in one file).
        withCertificates,
    };

    explicit load_key(Certificates certificates = keyOnly);
    pki_base *loadFile(const QString &fname) override;

private:
    Certificates certificates;
};

#endif
