#ifndef ROZI_LOAD_PKCS12_H
#define ROZI_LOAD_PKCS12_H

#include "load_base.h"

// PKCS#12 files; the password is asked through the shell.
class load_pkcs12 : public load_base
{
public:
    load_pkcs12();
    pki_base *loadFile(const QString &fname) override;
};

#endif
