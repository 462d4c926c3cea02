#ifndef ROZI_NEWX509SOURCES_H
#define ROZI_NEWX509SOURCES_H

#include <QString>
#include <QStringList>

#include <memory>

class QObject;
class a1int;
class pki_key;
class pki_temp;
class pki_x509;
class pki_x509req;
class x509name;

// What the wizard needs of the open database: names for its choosers and
// the items behind those names. The lists implement it; the wizard never
// reaches a list itself. Look-ups return null for a name that names nothing;
// the items stay owned by the lists.
class NewX509Sources
{
public:
    virtual ~NewX509Sources();

    // Private keys as "name (RSA)" / "name (DSA)", in tree order; with all
    // false only those that no certificate or request uses yet.
    virtual QStringList privateKeyNames(bool all) const = 0;
    // Internal names of all requests.
    virtual QStringList requestNames() const = 0;
    // Internal names of the certificates that can sign: a CA certificate
    // with its private key, neither revoked nor expired.
    virtual QStringList signerNames() const = 0;
    // "[default] " + name for each predefined template, then the names of
    // the database's templates.
    virtual QStringList templateChoices() const = 0;

    // The key of that internal name (without its type suffix).
    virtual pki_key *findKey(const QString &name) const = 0;
    virtual pki_x509req *findRequest(const QString &name) const = 0;
    virtual pki_x509 *findSigner(const QString &name) const = 0;
    // A copy of the template named by one of templateChoices(), owned by
    // the caller; null when there is none.
    virtual std::unique_ptr<pki_temp> templateCopy(const QString &choice) const = 0;

    // The internal name of a certificate with that issuer name and serial,
    // whoever signed it; empty when there is none.
    virtual QString serialHolder(const x509name &issuer, const a1int &serial) const = 0;
    // The serial signer gives the next certificate it signs, nothing
    // counted yet.
    virtual a1int nextSerial(pki_x509 *signer) const = 0;

    // Whether a private key asked for by requester (a wizard) is still
    // being generated. None is by default.
    virtual bool keyPendingFor(const QObject *requester) const;
};

#endif
