#ifndef ROZI_LOAD_KEY_H
#define ROZI_LOAD_KEY_H

#include "load_base.h"

// Private and public RSA or DSA keys: DER, PVK, PEM (with a password
// prompt) and PKCS#8. One key per file; a PEM file's other blocks are
// named to the operator as not imported.
class load_key : public load_base
{
public:
    load_key();
    pki_base *loadFile(const QString &fname) override;
};

#endif
