/*
 * Keeps certificates findable by subject name key, issuer name key, signer link, signer with
 * serial, and issuer name key with serial. add and remove keep the subject and issuer hashes
 * current; addLink and removeLink keep the signer lists. The sorted serial table is rebuilt when
 * it is stale and patched in place until too many changes have gone in, after which it goes stale
 * again. The issuer-and-serial hash is filled once, on first need, and then follows add and
 * remove. Serials are keyed by sign and by magnitude without leading zero octets, so integers
 * written with extra zeros still meet.
 */
#include "SignerIndex.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>

#include <openssl/evp.h>

#include "a1int.h"
#include "pki_x509.h"
#include "x509Light.h"

namespace {

// Takes cert out of list, looking from the back: lists are in the order
// added, and what goes is most often what came last (a deletion of many
// goes from the last row up), so one CA's list of thousands is not read
// from the front for each of them.
bool takeLast(QList<pki_x509 *> &list, pki_x509 *cert)
{
    // lastIndexOf compares pointers, so if a certificate sits in a list twice, only its last copy
    // goes.
    const qsizetype at = list.lastIndexOf(cert);
    if (at < 0)
        return false;
    list.removeAt(at);
    return true;
}

void removeOne(QHash<quint64, QList<pki_x509 *>> &hash, quint64 key, pki_x509 *cert)
{
    auto it = hash.find(key);
    // The certificate is looked for under its current key first; only a miss there pays for a scan
    // of every list.
    if (it == hash.end() || !takeLast(*it, cert)) {
        // Filed under a key the certificate no longer has.
        for (it = hash.begin(); it != hash.end(); ++it) {
            if (takeLast(*it, cert))
                break;
        }
        if (it == hash.end())
            return;
    }
    // An emptied list is erased, so no key is left holding no certificates.
    if (it->isEmpty())
        hash.erase(it);
}

// The magnitude without leading zero octets, and whether it is negative.
QByteArrayView magnitude(const ASN1_INTEGER *i, bool *negative)
{
    const unsigned char *p = ASN1_STRING_get0_data(i);
    int len = ASN1_STRING_length(i);
    // For example, octets 00 00 01 2C become 01 2C with length 2, and an all-zero integer becomes
    // an empty view.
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
    serialSlots.clear();
    // Both serial look-ups are dropped here; the next use rebuilds them from the hashes.
    serialsStale = true;
    byIssuerSerial.clear();
    issuerSerialsMade = false;
}

void SignerIndex::add(pki_x509 *cert)
{
    if (!cert)
        return;
    bySubject[cert->subjectKey()].append(cert);
    byIssuer[cert->issuerKey()].append(cert);
    // Before the hash exists, nothing is filed here; fileIssuerSerials later files every
    // certificate, this one included.
    if (issuerSerialsMade)
        fileIssuerSerial(cert);
}

void SignerIndex::remove(pki_x509 *cert)
{
    if (!cert)
        return;
    removeOne(bySubject, cert->subjectKey(), cert);
    removeOne(byIssuer, cert->issuerKey(), cert);
    if (!issuerSerialsMade)
        return;
    const a1int own = cert->getSerial();
    // A count of zero means the certificate was not filed under this key.
    if (byIssuerSerial.remove(issuerSerialKey(cert->issuerKey(), own.get0()), cert) > 0)
        return;
    // Filed under an issuer or serial it no longer has.
    for (auto it = byIssuerSerial.begin(); it != byIssuerSerial.end(); ++it) {
        if (it.value() == cert) {
            byIssuerSerial.erase(it);
            return;
        }
    }
}

size_t SignerIndex::issuerSerialKey(quint64 issuerKey, const ASN1_INTEGER *serial)
{
    bool negative = false;
    const QByteArrayView m = magnitude(serial, &negative);
    // Unequal issuer and serial pairs can share this hash, so withIssuerNameSerial returns
    // candidates that callers still compare.
    return qHashMulti(size_t(issuerKey), negative, qHashBits(m.data(), size_t(m.size())));
}

void SignerIndex::fileIssuerSerial(pki_x509 *cert) const
{
    const a1int own = cert->getSerial();
    byIssuerSerial.insert(issuerSerialKey(cert->issuerKey(), own.get0()), cert);
}

void SignerIndex::prepareSerials() const
{
    if (serialsStale)
        buildSerials();
    fileIssuerSerials();
}

void SignerIndex::fileIssuerSerials() const
{
    if (issuerSerialsMade)
        return;
    // Every certificate added sits in byIssuer exactly once, so each is filed once.
    for (const QList<pki_x509 *> &named : byIssuer)
        for (pki_x509 *c : named)
            fileIssuerSerial(c);
    issuerSerialsMade = true;
}

QList<pki_x509 *> SignerIndex::withIssuerNameSerial(const X509_NAME *issuer, const ASN1_INTEGER *serial) const
{
    if (!issuer || !serial)
        return {};
    fileIssuerSerials();
    return byIssuerSerial.values(issuerSerialKey(nameKey(issuer), serial));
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
    // A stale table needs no patch, since its rebuild reads bySigner, where the link already is.
    // The 65th change marks the table stale instead.
    if (serialsStale || tableChanged())
        return;
    // Into its sorted place, after the certificates of an equal serial (it
    // is the last linked of them): a signing adds one certificate to a
    // table of many.
    const a1int own = cert->getSerial();
    const SerialSlot slot{ SerialKey(signer, own.get0()), cert };
    // upper_bound places the slot after any equal keys, the same order stable_sort gives on a
    // rebuild.
    const auto at = std::upper_bound(serialSlots.begin(), serialSlots.end(), slot.key,
                                     [](const SerialKey &k, const SerialSlot &s) { return k < s.key; });
    serialSlots.insert(at, slot);
}

void SignerIndex::removeLink(pki_x509 *signer, pki_x509 *cert)
{
    auto it = bySigner.find(signer);
    if (it == bySigner.end())
        return;
    if (!takeLast(*it, cert))
        return;
    if (it->isEmpty())
        bySigner.erase(it);
    if (!serialsStale && !tableChanged())
        dropSerialSlot(signer, cert);
}

bool SignerIndex::tableChanged()
{
    // Each change in place moves the slots behind it; many changes in a
    // row (a CA adopting its certificates) cost less as one new table.
    if (++changesInPlace <= maxChangesInPlace)
        return false;
    serialsStale = true;
    return true;
}

void SignerIndex::dropSerialSlot(pki_x509 *signer, pki_x509 *cert)
{
    const a1int own = cert->getSerial();
    const SerialKey key(signer, own.get0());
    auto it = std::lower_bound(serialSlots.begin(), serialSlots.end(), key,
                               [](const SerialSlot &s, const SerialKey &k) { return s.key < k; });
    for (; it != serialSlots.end() && it->key == key; ++it) {
        if (it->cert == cert) {
            serialSlots.erase(it);
            return;
        }
    }
    // Its serial changed since it was linked: the table is made afresh.
    serialsStale = true;
}

QList<pki_x509 *> SignerIndex::takeIssued(pki_x509 *signer)
{
    // Many links leave at once, so the table is rebuilt rather than patched slot by slot.
    serialsStale = true;
    return bySigner.take(signer);
}

QList<pki_x509 *> SignerIndex::issued(pki_x509 *signer) const
{
    return bySigner.value(signer);
}

SignerIndex::SerialKey::SerialKey(pki_x509 *signer_, const ASN1_INTEGER *serial) : signer(signer_)
{
    bool neg = false;
    const QByteArrayView m = magnitude(serial, &neg);
    negative = neg;
    // A magnitude of up to 22 octets is held as it is. The rest of bytes stays zero, so comparing
    // the whole array is exact.
    if (m.size() <= inlineBytes) {
        length = quint8(m.size());
        if (!m.isEmpty())
            memcpy(bytes, m.data(), size_t(m.size()));
        return;
    }
    // The length digested (0xff) exceeds any inline length, so a digested key never equals an
    // inline one and sorts after all of them.
    length = digested;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    if (EVP_Digest(m.data(), size_t(m.size()), md, &mdLen, EVP_sha256(), nullptr) != 1)
        throw std::bad_alloc();
    // The digest is cut to 22 octets, so distinct long serials can share a key; serialMatches
    // tells them apart.
    memcpy(bytes, md, qMin(size_t(mdLen), sizeof bytes));
}

bool SignerIndex::SerialKey::operator==(const SerialKey &other) const
{
    return signer == other.signer && length == other.length && negative == other.negative
        && memcmp(bytes, other.bytes, sizeof bytes) == 0;
}

bool SignerIndex::SerialKey::operator<(const SerialKey &other) const
{
    if (signer != other.signer)
        return std::less<pki_x509 *>()(signer, other.signer);
    // Negative serials sort before non-negative ones.
    if (negative != other.negative)
        return negative > other.negative;
    // Without leading zeros, a shorter magnitude is the smaller number, and equal lengths compare
    // big-endian. For example, 05 (length 1) sorts before 01 00 (length 2).
    if (length != other.length)
        return length < other.length;
    return memcmp(bytes, other.bytes, sizeof bytes) < 0;
}

void SignerIndex::buildSerials() const
{
    serialSlots.clear();
    for (auto it = bySigner.cbegin(); it != bySigner.cend(); ++it) {
        for (pki_x509 *c : it.value()) {
            const a1int own = c->getSerial();
            serialSlots.push_back({ SerialKey(it.key(), own.get0()), c });
        }
    }
    // Stable: certificates sharing a key stay in link order.
    std::stable_sort(serialSlots.begin(), serialSlots.end(),
                     [](const SerialSlot &a, const SerialSlot &b) { return a.key < b.key; });
    // Positions changed, so the next search starts from the front.
    serialHint = 0;
    serialsStale = false;
    changesInPlace = 0;
}

template <class F>
void SignerIndex::forEachWithIssuerSerial(pki_x509 *signer, const ASN1_INTEGER *serial, F found) const
{
    if (!signer || !serial)
        return;
    if (serialsStale)
        buildSerials();
    const SerialKey key(signer, serial);
    const size_t n = serialSlots.size();
    size_t lo = 0, hi = n;
    const size_t hint = serialHint;
    // The gallop runs only when the key lies beyond the hint slot; otherwise the whole table is
    // searched.
    if (hint < n && serialSlots[hint].key < key) {
        // Gallop: the key lies behind hint + bound / 2 and not behind
        // hint + bound.
        size_t bound = 1;
        while (hint + bound < n && serialSlots[hint + bound].key < key)
            bound *= 2;
        // For example, with hint 10: bounds 1, 2 and 4 land before the key, and bound 8 lands at
        // slot 18, which is not before it. Then lo = 15 and hi = 19.
        lo = hint + bound / 2 + 1;
        hi = std::min(n, hint + bound + 1);
    }
    const auto first = std::lower_bound(serialSlots.begin() + qsizetype(lo), serialSlots.begin() + qsizetype(hi), key,
                                        [](const SerialSlot &slot, const SerialKey &k) { return slot.key < k; });
    // The next look-up, usually for a larger serial, starts here.
    serialHint = size_t(first - serialSlots.begin());
    for (auto it = first; it != serialSlots.end() && it->key == key; ++it) {
        if (serialMatches(key, it->cert, serial) && !found(it->cert))
            return;
    }
}

bool SignerIndex::serialMatches(const SerialKey &key, pki_x509 *cert, const ASN1_INTEGER *serial)
{
    // An inline key holds the whole magnitude, so an equal key already means an equal serial.
    if (key.length != SerialKey::digested)
        return true;
    const a1int own = cert->getSerial();
    return sameInteger(own.get0(), serial);
}

QList<pki_x509 *> SignerIndex::withIssuerSerial(pki_x509 *signer, const a1int &serial) const
{
    return withIssuerSerial(signer, serial.get0());
}

QList<pki_x509 *> SignerIndex::withIssuerSerial(pki_x509 *signer, const ASN1_INTEGER *serial) const
{
    QList<pki_x509 *> found;
    forEachWithIssuerSerial(signer, serial, [&](pki_x509 *c) {
        found << c;
        return true;
    });
    return found;
}

pki_x509 *SignerIndex::firstWithIssuerSerial(pki_x509 *signer, const ASN1_INTEGER *serial,
                                             bool *others) const
{
    pki_x509 *first = nullptr;
    bool more = false;
    forEachWithIssuerSerial(signer, serial, [&](pki_x509 *c) {
        // The search stops at the second match, so at most two slots are handed over.
        if (first) {
            more = true;
            return false;
        }
        first = c;
        return true;
    });
    if (others)
        *others = more;
    return first;
}
