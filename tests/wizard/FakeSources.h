#ifndef ROZI_TEST_FAKESOURCES_H
#define ROZI_TEST_FAKESOURCES_H

#include <QList>

#include "NewX509Sources.h"
#include "pki_key.h"
#include "pki_temp.h"
#include "pki_x509.h"
#include "pki_x509req.h"

// The wizard's view of a database, over real items that the test owns.
// Signer names are every certificate that can sign, unfiltered: the wizard
// must itself keep revoked and expired ones out.
class FakeSources : public NewX509Sources
{
public:
    QList<pki_key *> keys;
    QList<pki_x509req *> requests;
    QList<pki_x509 *> certs;
    QList<pki_temp *> templates;
    // The wizard whose key is still being generated, if any.
    const QObject *keyPendingWizard = nullptr;

    QStringList privateKeyNames(bool all) const override
    {
        QStringList names;
        for (pki_key *k : keys) {
            if (k->isPrivKey() && (all || k->getUseCount() == 0))
                names << k->getIntNameWithType();
        }
        return names;
    }
    QStringList requestNames() const override
    {
        QStringList names;
        for (pki_x509req *r : requests)
            names << r->getIntName();
        return names;
    }
    QStringList signerNames() const override
    {
        QStringList names;
        for (pki_x509 *c : certs) {
            if (c->canSign())
                names << c->getIntName();
        }
        return names;
    }
    QStringList templateChoices() const override
    {
        QStringList names;
        for (pki_temp *t : templates)
            names << t->getIntName();
        return names;
    }
    pki_key *findKey(const QString &name) const override
    {
        for (pki_key *k : keys) {
            if (k->getIntName() == name)
                return k;
        }
        return nullptr;
    }
    pki_x509req *findRequest(const QString &name) const override
    {
        for (pki_x509req *r : requests) {
            if (r->getIntName() == name)
                return r;
        }
        return nullptr;
    }
    pki_x509 *findSigner(const QString &name) const override
    {
        for (pki_x509 *c : certs) {
            if (c->getIntName() == name)
                return c;
        }
        return nullptr;
    }
    // Certificates issued under the name with the serial, whoever signed
    // them.
    QString serialHolder(const x509name &issuer, const a1int &serial) const override
    {
        for (pki_x509 *c : certs) {
            if (c->getSerial() == serial && c->getIssuer() == issuer)
                return c->getIntName();
        }
        return QString();
    }
    // The signer's counter, past its own serial as the list counts.
    a1int nextSerial(pki_x509 *signer) const override
    {
        a1int next = signer->getCaSerial();
        if (next == signer->getSerial())
            ++next;
        return next;
    }
    bool keyPendingFor(const QObject *requester) const override
    {
        return requester && requester == keyPendingWizard;
    }
    std::unique_ptr<pki_temp> templateCopy(const QString &choice) const override
    {
        for (pki_temp *t : templates) {
            if (t->getIntName() == choice)
                return std::make_unique<pki_temp>(t);
        }
        return nullptr;
    }
};

#endif
