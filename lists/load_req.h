#ifndef ROZI_LOAD_REQ_H
#define ROZI_LOAD_REQ_H

#include "load_base.h"

// PKCS#10 requests in PEM or DER, and SPKAC name=value files.
class load_req : public load_base
{
public:
    load_req();
    pki_base *loadFile(const QString &fname) override;
};

#endif
