#ifndef ROZI_LOAD_CRL_H
#define ROZI_LOAD_CRL_H

#include "load_base.h"

// Revocation lists in PEM or DER.
class load_crl : public load_base
{
public:
    load_crl();
    pki_base *loadFile(const QString &fname) override;
};

#endif
