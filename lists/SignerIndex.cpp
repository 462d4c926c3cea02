#include "SignerIndex.h"

#include <new>

#include "a1int.h"
#include "openssl_ptr.h"
#include "pki_x509.h"
#include "x509Light.h"

namespace {

void removeOne(QHash<quint64, QList<pki_x509 *>> &hash, quint64 key, pki_x509 *cert)
{
    auto it = hash.find(key);
    if (it == hash.end() || !it->contains(cert)) {
        // Filed under a key the certificate no longer has.
        for (it = hash.begin(); it != hash.end(); ++it) {
            if (it->contains(cert))
                break;
        }
        if (it == hash.end())
            return;
    }
    it->removeOne(cert);
    if (it->isEmpty())
        hash.erase(it);
}

} // namespace

quint64 SignerIndex::nameKey(const X509_NAME *name)
{
    return x509Light::nameKey(name);
}

QByteArray SignerIndex::serialKey(const a1int &serial)
{
    Asn1IntegerPtr i(serial.get());
    if (!i)
        throw std::bad_alloc();
    return serialKey(i.get());
}

QByteArray SignerIndex::serialKey(const ASN1_INTEGER *serial)
{
    // The sign and the magnitude without leading zeros: equal exactly when
    // the integers compare equal (an empty integer is zero), and no trip
    // through a big number and text for each of a revocation list's many
    // entries.
    const unsigned char *p = ASN1_STRING_get0_data(serial);
    int len = ASN1_STRING_length(serial);
    while (len > 0 && *p == 0) {
        p++;
        len--;
    }
    QByteArray key;
    key.reserve(len + 1);
    key.append(ASN1_STRING_type(serial) == V_ASN1_NEG_INTEGER && len > 0 ? '-' : '+');
    key.append(reinterpret_cast<const char *>(p), len);
    return key;
}

void SignerIndex::clear()
{
    bySubject.clear();
    byIssuer.clear();
    bySigner.clear();
    bySerial.clear();
    serialsStale = true;
}

void SignerIndex::add(pki_x509 *cert)
{
    if (!cert)
        return;
    bySubject[cert->subjectKey()].append(cert);
    byIssuer[cert->issuerKey()].append(cert);
}

void SignerIndex::remove(pki_x509 *cert)
{
    if (!cert)
        return;
    removeOne(bySubject, cert->subjectKey(), cert);
    removeOne(byIssuer, cert->issuerKey(), cert);
}

QList<pki_x509 *> SignerIndex::withSubject(quint64 key) const
{
    return bySubject.value(key);
}

QList<pki_x509 *> SignerIndex::withIssuer(quint64 key) const
{
    return byIssuer.value(key);
}

QList<pki_x509 *> SignerIndex::withSubject(const X509_NAME *name) const
{
    return bySubject.value(nameKey(name));
}

QList<pki_x509 *> SignerIndex::withIssuer(const X509_NAME *name) const
{
    return byIssuer.value(nameKey(name));
}

void SignerIndex::addLink(pki_x509 *signer, pki_x509 *cert)
{
    if (!signer || !cert)
        return;
    bySigner[signer].append(cert);
    serialsStale = true;
}

void SignerIndex::removeLink(pki_x509 *signer, pki_x509 *cert)
{
    auto it = bySigner.find(signer);
    if (it == bySigner.end())
        return;
    it->removeOne(cert);
    if (it->isEmpty())
        bySigner.erase(it);
    serialsStale = true;
}

QList<pki_x509 *> SignerIndex::takeIssued(pki_x509 *signer)
{
    serialsStale = true;
    return bySigner.take(signer);
}

QList<pki_x509 *> SignerIndex::issued(pki_x509 *signer) const
{
    return bySigner.value(signer);
}

QList<pki_x509 *> SignerIndex::withIssuerSerial(pki_x509 *signer, const a1int &serial) const
{
    Asn1IntegerPtr i(serial.get());
    if (!i)
        throw std::bad_alloc();
    return withIssuerSerial(signer, i.get());
}

QList<pki_x509 *> SignerIndex::withIssuerSerial(pki_x509 *signer, const ASN1_INTEGER *serial) const
{
    if (!serial)
        return {};
    if (serialsStale) {
        bySerial.clear();
        for (auto it = bySigner.cbegin(); it != bySigner.cend(); ++it) {
            for (pki_x509 *c : it.value())
                bySerial[SerialKey(it.key(), serialKey(c->getSerial()))].append(c);
        }
        serialsStale = false;
    }
    return bySerial.value(SerialKey(signer, serialKey(serial)));
}
