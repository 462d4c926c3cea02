#ifndef ROZI_LOAD_CERT_H
#define ROZI_LOAD_CERT_H

#include "load_base.h"

// Certificates in PEM (also "TRUSTED CERTIFICATE" blocks) or DER.
class load_cert : public load_base
{
public:
    load_cert();
    pki_base *loadFile(const QString &fname) override;
};

#endif
