// The certificate list's finders: by subject, issuer and serial, the copies of
// a CA, the serials issued, and the names the wizard is offered.
#include "db_x509.h"

#include <algorithm>
#include <utility>

#include "RezTreeView.h"
#include "a1int.h"
#include "pki_x509.h"
#include "x509name.h"

// ---- finders ------------------------------------------------------------------

pki_base *db_x509::findBySubject(const x509name &name, pki_base *after) const
{
    // Only the certificates filed under the name's key are compared: a
    // revocation list looks for its issuer on every open, and comparing
    // names decodes them.
    const X509NamePtr n(name.get());
    bool passed = after == nullptr;
    for (pki_x509 *c : signers.withSubject(n.get())) {
        if (!passed) {
            passed = c == after;
            continue;
        }
        if (c->getSubject() == name)
            return c;
    }
    return nullptr;
}

pki_base *db_x509::findByIssuerSerial(pki_base *issuer, const a1int &serial) const
{
    return findByIssuerSerial(issuer, serial.get0());
}

pki_base *db_x509::findByIssuerSerial(pki_base *issuer, const ASN1_INTEGER *serial) const
{
    pki_x509 *signer = certOf(issuer);
    if (!signer)
        return nullptr;
    bool others = false;
    pki_x509 *first = signers.firstWithIssuerSerial(signer, serial, &others);
    return others ? firstInTree(signers.withIssuerSerial(signer, serial)) : first;
}

pki_x509 *db_x509::findByIssuerNameSerial(const x509name &issuer, const a1int &serial) const
{
    // Only the certificates filed under the name's and the serial's key,
    // the serial compared first: comparing names decodes them.
    const X509NamePtr n(issuer.get());
    QList<pki_x509 *> found;
    for (pki_x509 *c : signers.withIssuerNameSerial(n.get(), serial.get0())) {
        if (c->getSerial() == serial && c->getIssuer() == issuer)
            found << c;
    }
    return certOf(firstInTree(found));
}

QList<pki_x509 *> db_x509::issuedCerts(pki_base *issuer) const
{
    QList<pki_x509 *> result;
    pki_x509 *signer = certOf(issuer);
    if (!signer)
        return result;
    const QList<pki_x509 *> issued = signers.issued(signer);
    if (issued.isEmpty())
        return result;
    const QSet<pki_x509 *> set(issued.cbegin(), issued.cend());
    for (pki_base *item : allItems())
        if (pki_x509 *c = certOf(item); c && set.contains(c))
            result << c;
    return result;
}

QList<pki_x509 *> db_x509::caCopies(pki_x509 *ca) const
{
    QList<pki_x509 *> copies;
    if (!ca)
        return copies;
    copies << ca;
    const QList<pki_x509 *> named = signers.withSubject(ca->subjectKey());
    // Certificates that issue nothing (a renewed end entity) count each for
    // itself; asked last, as it decodes the certificate.
    if (named.size() < 2 || !ca->isCa())
        return copies;
    // The key's bytes settle most candidates without decoding a name.
    const QByteArray key = ca->publicKeyDer();
    if (key.isEmpty())
        return copies;
    for (pki_x509 *c : named) {
        if (c != ca && c->publicKeyDer() == key && c->isCa() && c->getSubject() == ca->getSubject())
            copies << c;
    }
    return copies;
}

a1int db_x509::maxIssuedSerial(pki_base *issuer) const
{
    pki_x509 *signer = certOf(issuer);
    if (!signer)
        return a1int();
    a1int highest = signer->getCaSerial();
    for (pki_x509 *copy : caCopies(signer)) {
        if (copy->getCaSerial() > highest)
            highest = copy->getCaSerial();
        highest = highestIssuedSerial(copy, highest);
    }
    return highest;
}

a1int db_x509::highestIssuedSerial(pki_x509 *signer, a1int floor) const
{
    for (pki_x509 *c : signers.issued(signer)) {
        const a1int s = c->getSerial();
        if (s > floor)
            floor = s;
    }
    return floor;
}

QStringList db_x509::signerNames() const
{
    // Few certificates hold a CA's key: only those are asked, then put in
    // tree order by their rows from the top.
    QList<QPair<QList<int>, pki_x509 *>> found;
    for (const QPointer<pki_x509> &held : withSigningKey) {
        pki_x509 *c = held.data();
        if (!c || !c->canSign() || c->isRevoked() || c->checkValidity() == -1)
            continue;
        QList<int> rows;
        const pki_base *p = c;
        for (; p && p != rootItem; p = p->getParent())
            rows.prepend(p->row());
        if (p == rootItem)
            found.append({ rows, c });
    }
    std::sort(found.begin(), found.end(),
              [](const auto &a, const auto &b) { return a.first < b.first; });
    QStringList names;
    for (const auto &f : std::as_const(found))
        names << f.second->getIntName();
    return names;
}

void db_x509::noteSigningKey(pki_x509 *cert)
{
    // The key is asked first: most certificates have none, and asking
    // whether one is a CA reads its extensions.
    if (cert && cert->canSign())
        withSigningKey.insert(cert, cert);
    else
        withSigningKey.remove(cert);
}

void db_x509::keyLinkChanged(pki_base *item)
{
    noteSigningKey(certOf(item));
    db_x509super::keyLinkChanged(item);
}

pki_x509 *db_x509::findSigner(const QString &name) const
{
    return certOf(findByName(name));
}

QStringList db_x509::namesWithKey() const
{
    QStringList names;
    for (pki_base *item : allItems()) {
        pki_x509 *c = certOf(item);
        if (c && c->getPrivKey())
            names << c->getIntName();
    }
    return names;
}

QList<pki_x509 *> db_x509::certList(bool onlyTrusted) const
{
    QList<pki_x509 *> list;
    for (pki_base *item : allItems()) {
        pki_x509 *c = certOf(item);
        // A revoked certificate is never handed out as trusted, whatever
        // setting a database of earlier builds stored with it.
        if (c && (!onlyTrusted || (c->trustInForce() == trustAlways && !c->isRevoked())))
            list << c;
    }
    return list;
}

pki_base *db_x509::selectedCert() const
{
    if (!view || view->getBaseModel() != this)
        return nullptr;
    const QModelIndexList sel = view->selectedSourceIndexes();
    if (sel.isEmpty())
        return nullptr;
    return certOf(itemOf(sel.first()));
}
