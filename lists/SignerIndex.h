#ifndef ROZI_SIGNERINDEX_H
#define ROZI_SIGNERINDEX_H

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>

#include <openssl/x509.h>

class a1int;
class pki_x509;

// The look-ups the certificate list needs to keep its signing tree without
// walking the whole list: certificates by subject name (who may have signed
// this one?), by issuer name (whom may this one have signed?), by signer
// link (what did this one sign?) and by signer and serial (revocation
// entries). Names are keyed by a digest of their canonical form, which a
// certificate knows without decoding its names; a key may collect unrelated
// names, so callers compare the names themselves.
//
// The index never owns a certificate. Lists keep the order in which the
// certificates were added, so ties resolve the same way on every run.
class SignerIndex
{
public:
    // Hash of a name's canonical encoding; 0 for null.
    static quint64 nameKey(const X509_NAME *name);
    // The raw content of a serial number, as a hash key.
    static QByteArray serialKey(const a1int &serial);
    static QByteArray serialKey(const ASN1_INTEGER *serial);

    void clear();

    // Subject and issuer entries of a certificate in the list.
    // A certificate whose names changed after it was added is still found
    // and removed (the slow way).
    void add(pki_x509 *cert);
    void remove(pki_x509 *cert);
    QList<pki_x509 *> withSubject(quint64 key) const;
    QList<pki_x509 *> withIssuer(quint64 key) const;
    QList<pki_x509 *> withSubject(const X509_NAME *name) const;
    QList<pki_x509 *> withIssuer(const X509_NAME *name) const;

    // The signer link of cert, as the list set it.
    void addLink(pki_x509 *signer, pki_x509 *cert);
    void removeLink(pki_x509 *signer, pki_x509 *cert);
    // Forgets every link to signer and returns the certificates it had
    // signed, in the order they were linked.
    QList<pki_x509 *> takeIssued(pki_x509 *signer);
    QList<pki_x509 *> issued(pki_x509 *signer) const;
    QList<pki_x509 *> withIssuerSerial(pki_x509 *signer, const a1int &serial) const;
    // The same for a serial as the library holds it (no copy per look-up).
    QList<pki_x509 *> withIssuerSerial(pki_x509 *signer, const ASN1_INTEGER *serial) const;

private:
    using SerialKey = QPair<pki_x509 *, QByteArray>;

    QHash<quint64, QList<pki_x509 *>> bySubject;
    QHash<quint64, QList<pki_x509 *>> byIssuer;
    QHash<pki_x509 *, QList<pki_x509 *>> bySigner;
    // Built on the first serial look-up after a link changed: revocation
    // lists ask for many serials in a row, opening a database for none.
    mutable QHash<SerialKey, QList<pki_x509 *>> bySerial;
    mutable bool serialsStale = true;
};

#endif
