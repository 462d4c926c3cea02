#include "SignerIndex.h"

#include <cstring>
#include <new>

#include <openssl/evp.h>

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

// The magnitude without leading zero octets, and whether it is negative.
QByteArrayView magnitude(const ASN1_INTEGER *i, bool *negative)
{
    const unsigned char *p = ASN1_STRING_get0_data(i);
    int len = ASN1_STRING_length(i);
    while (len > 0 && *p == 0) {
        p++;
        len--;
    }
    *negative = ASN1_STRING_type(i) == V_ASN1_NEG_INTEGER && len > 0;
    return QByteArrayView(reinterpret_cast<const char *>(p), len);
}

// Equal integers, however many leading zero octets either is written with
// (the library's own comparison takes those for a difference).
bool sameInteger(const ASN1_INTEGER *a, const ASN1_INTEGER *b)
{
    bool negA = false, negB = false;
    const QByteArrayView ma = magnitude(a, &negA);
    const QByteArrayView mb = magnitude(b, &negB);
    return negA == negB && ma == mb;
}

} // namespace

quint64 SignerIndex::nameKey(const X509_NAME *name)
{
    return x509Light::nameKey(name);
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

SignerIndex::SerialKey::SerialKey(pki_x509 *signer_, const ASN1_INTEGER *serial) : signer(signer_)
{
    const unsigned char *p = ASN1_STRING_get0_data(serial);
    int len = ASN1_STRING_length(serial);
    while (len > 0 && *p == 0) {
        p++;
        len--;
    }
    negative = ASN1_STRING_type(serial) == V_ASN1_NEG_INTEGER && len > 0;
    if (len <= inlineBytes) {
        length = quint8(len);
        if (len > 0)
            memcpy(bytes, p, size_t(len));
        return;
    }
    length = digested;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    if (EVP_Digest(p, size_t(len), md, &mdLen, EVP_sha256(), nullptr) != 1)
        throw std::bad_alloc();
    memcpy(bytes, md, qMin(size_t(mdLen), sizeof bytes));
}

bool SignerIndex::SerialKey::operator==(const SerialKey &other) const
{
    return signer == other.signer && length == other.length && negative == other.negative
        && memcmp(bytes, other.bytes, sizeof bytes) == 0;
}

size_t qHash(const SignerIndex::SerialKey &key, size_t seed)
{
    return qHashMulti(seed, key.signer, key.length, key.negative,
                      QByteArrayView(reinterpret_cast<const char *>(key.bytes), sizeof key.bytes));
}

bool SignerIndex::serialMatches(const SerialKey &key, pki_x509 *cert, const ASN1_INTEGER *serial)
{
    if (key.length != SerialKey::digested)
        return true;
    const a1int own = cert->getSerial();
    return sameInteger(own.get0(), serial);
}

const SignerIndex::SerialEntry *SignerIndex::serialEntry(pki_x509 *signer,
                                                         const ASN1_INTEGER *serial) const
{
    if (!serial)
        return nullptr;
    if (serialsStale) {
        bySerial.clear();
        for (auto it = bySigner.cbegin(); it != bySigner.cend(); ++it) {
            for (pki_x509 *c : it.value()) {
                const a1int own = c->getSerial();
                SerialEntry &entry = bySerial[SerialKey(it.key(), own.get0())];
                if (!entry.first)
                    entry.first = c;
                else
                    entry.others.append(c);
            }
        }
        serialsStale = false;
    }
    const auto it = bySerial.constFind(SerialKey(signer, serial));
    return it == bySerial.cend() ? nullptr : &*it;
}

QList<pki_x509 *> SignerIndex::withIssuerSerial(pki_x509 *signer, const a1int &serial) const
{
    return withIssuerSerial(signer, serial.get0());
}

QList<pki_x509 *> SignerIndex::withIssuerSerial(pki_x509 *signer, const ASN1_INTEGER *serial) const
{
    QList<pki_x509 *> found;
    const SerialEntry *entry = serialEntry(signer, serial);
    if (!entry)
        return found;
    const SerialKey key(signer, serial);
    if (serialMatches(key, entry->first, serial))
        found << entry->first;
    for (pki_x509 *c : entry->others)
        if (serialMatches(key, c, serial))
            found << c;
    return found;
}

pki_x509 *SignerIndex::firstWithIssuerSerial(pki_x509 *signer, const ASN1_INTEGER *serial,
                                             bool *others) const
{
    if (others)
        *others = false;
    const SerialEntry *entry = serialEntry(signer, serial);
    if (!entry)
        return nullptr;
    if (!entry->others.isEmpty()) {
        // Rare: several certificates share the key (or its digest).
        const QList<pki_x509 *> all = withIssuerSerial(signer, serial);
        if (others)
            *others = all.size() > 1;
        return all.value(0);
    }
    if (!serialMatches(SerialKey(signer, serial), entry->first, serial))
        return nullptr;
    return entry->first;
}
