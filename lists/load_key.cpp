#include "load_key.h"

#include <memory>

#include "LeftOutBlocks.h"
#include "pki_key.h"

load_key::load_key()
{
    setOwn(QString::fromUtf8("PKI密钥( *.pem *.der *.key );;PKCS#8密钥( *.p8 *.pk8 );;微软格式密钥( *.pvk );;"),
           QString::fromUtf8("导入RSA私钥"));
}

pki_base *load_key::loadFile(const QString &fname)
{
    std::unique_ptr<pki_key> key(new pki_key(QString(), EVP_PKEY_RSA));
    key->loadFromFile(fname);
    return LeftOutBlocks::withOthers(std::move(key), fname);
}
