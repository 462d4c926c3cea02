/*
 * Collects the items read from one file in a vector that owns them: append adopts non-null
 * pointers, appendCertificates builds one certificate per bundle entry, and takeItems moves the
 * whole vector out, leaving it empty.
 */
#include "pki_multi.h"

#include <utility>

#include "pemBundle.h"
#include "pki_x509.h"

pki_multi::pki_multi(const QString &name)
    : pki_base(name)
{
    className = "pki_multi";
}

pki_multi::~pki_multi() = default;

void pki_multi::append(pki_base *item)
{
    if (item)
        items.emplace_back(item);
}

std::vector<std::unique_ptr<pki_base>> pki_multi::takeItems()
{
    return std::exchange(items, {});
}

void pki_multi::appendCertificates(pemBundle &pem, const QString &fname)
{
    for (int i = 0; i < pem.count(); i++) {
        pkcs7Bundle::Entry &e = pem.entry(i);
        // An entry without a light form gives its own certificate object up to the new item.
        std::unique_ptr<pki_x509> cert(e.light.isNull() ? new pki_x509(e.cert.release())
                                                        : pki_x509::fromLight(e.light));
        cert->setAutoIntName();
        // If automatic naming leaves the certificate without a name, it takes the file's base
        // name.
        if (cert->getIntName().isEmpty())
            cert->setIntName(baseName(fname));
        cert->setTrust(trustInherit);
        cert->setEffTrust(trustInherit);
        append(cert.release());
    }
}
