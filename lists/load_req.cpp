/*
 * Reads PKCS#10 or SPKAC request files into a pki_x509req, then returns what
 * LeftOutBlocks::withOthers makes of that item and the file name.
 */
#include "load_req.h"

#include <memory>

#include "LeftOutBlocks.h"
#include "pki_x509req.h"

load_req::load_req()
{
    setOwn(QString::fromUtf8("PKCS#10证书申请( *.pem *.der *.csr );;Netscape证书申请( *.spkac *.spc );;"),
           QString::fromUtf8("导入申请"));
}

pki_base *load_req::loadFile(const QString &fname)
{
    std::unique_ptr<pki_x509req> item(new pki_x509req(fname));
    item->loadFromFile(fname);
    return LeftOutBlocks::withOthers(std::move(item), fname);
}
