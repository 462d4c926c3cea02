/*
 * Reads PKCS#7 files into a new pki_pkcs7 item for the caller.
 */
#include "load_pkcs7.h"

#include <memory>

#include "pki_pkcs7.h"

load_pkcs7::load_pkcs7()
{
    setOwn(QString::fromUtf8("PKCS#7文件( *.p7s *.p7m *.p7b );;"),
           QString::fromUtf8("导入PKCS#7证书"));
}

pki_base *load_pkcs7::loadFile(const QString &fname)
{
    // If loading throws, the unique_ptr deletes the item.
    std::unique_ptr<pki_pkcs7> item(new pki_pkcs7(fname));
    item->loadFromFile(fname);
    return item.release();
}
