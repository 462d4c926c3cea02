/*
 * Opens PKCS#12 files as pki_pkcs12 items, handing each one the shell's password reader.
 */
#include "load_pkcs12.h"

#include "ShellBridge.h"
#include "pki_pkcs12.h"

load_pkcs12::load_pkcs12()
{
    setOwn(QString::fromUtf8("PKCS#12文件( *.p12 *.pfx );;"),
           QString::fromUtf8("导入PKCS#12已加密证书"));
}

pki_base *load_pkcs12::loadFile(const QString &fname)
{
    return new pki_pkcs12(fname, ShellBridge::passRead);
}
