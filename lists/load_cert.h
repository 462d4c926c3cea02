#ifndef ROZI_LOAD_CERT_H
#define ROZI_LOAD_CERT_H

#include "load_base.h"

// Certificates in PEM (also "TRUSTED CERTIFICATE" blocks) or DER.
class load_cert : public load_base
{
public:
    load_cert();
    // A file of one certificate gives a pki_x509. A PEM file of several,
    // or of certificates and other blocks, gives a pki_multi holding every
    // certificate in file order, which names the other blocks as not
    // imported. A block that does not read refuses the whole file.
    pki_base *loadFile(const QString &fname) override;
};

#endif
