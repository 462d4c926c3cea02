#ifndef ROZI_LOAD_PKCS7_H
#define ROZI_LOAD_PKCS7_H

#include "load_base.h"

// PKCS#7 bundles in PEM or DER; the collector unpacks the certificates.
class load_pkcs7 : public load_base
{
public:
    load_pkcs7();
    pki_base *loadFile(const QString &fname) override;
};

#endif
