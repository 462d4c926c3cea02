#ifndef ROZI_SIGNERINDEX_H
#define ROZI_SIGNERINDEX_H

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>

#include <vector>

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
    // The certificates filed under the issuer name's key that may have
    // serial, whoever signed them (or none did); callers compare both.
    QList<pki_x509 *> withIssuerNameSerial(const X509_NAME *issuer, const ASN1_INTEGER *serial) const;

    // The signer link of cert, as the list set it.
    void addLink(pki_x509 *signer, pki_x509 *cert);
    void removeLink(pki_x509 *signer, pki_x509 *cert);
    // Forgets every link to signer and returns the certificates it had
    // signed, in the order they were linked.
    QList<pki_x509 *> takeIssued(pki_x509 *signer);
    QList<pki_x509 *> issued(pki_x509 *signer) const;
    // The certificates signer issued with serial, in the order linked.
    QList<pki_x509 *> withIssuerSerial(pki_x509 *signer, const a1int &serial) const;
    QList<pki_x509 *> withIssuerSerial(pki_x509 *signer, const ASN1_INTEGER *serial) const;
    // The first of them, or null, and whether there are others: a
    // revocation list asks for many serials in a row and nearly always
    // meets one certificate per serial, so this look-up copies nothing.
    pki_x509 *firstWithIssuerSerial(pki_x509 *signer, const ASN1_INTEGER *serial,
                                    bool *others = nullptr) const;

    // Makes the serial look-ups now rather than at their first use: an
    // open pays for them once, where the first signing afterwards would
    // pay for a walk of every certificate.
    void prepareSerials() const;

private:
    // A signer and a serial as a hash key that needs no allocation: the
    // sign and the magnitude without leading zeros held in place (equal
    // exactly when the integers compare equal; an empty integer is zero).
    // A magnitude too long to hold (X.509 allows 20 bytes) is held as a
    // digest, and its look-ups compare the serials themselves.
    struct SerialKey
    {
        static constexpr int inlineBytes = 22;
        static constexpr quint8 digested = 0xff;

        pki_x509 *signer = nullptr;
        quint8 length = 0; // of the magnitude, or digested
        quint8 negative = 0;
        unsigned char bytes[inlineBytes] = {};

        SerialKey() = default;
        SerialKey(pki_x509 *signer, const ASN1_INTEGER *serial);
        bool operator==(const SerialKey &other) const;
        // Positive serials of one signer in numeric order, the order in
        // which revocation lists name them as a rule.
        bool operator<(const SerialKey &other) const;
    };
    // The (signer, serial) index is a sorted table with the keys in place.
    // A look-up starts where the last one ended and gallops forward from
    // there: a list naming its serials in ascending order then reads the
    // table front to back instead of one distant place per entry, which
    // on a large database costs far more than the comparisons.
    // Certificates sharing a key lie side by side in the order linked.
    struct SerialSlot
    {
        SerialKey key;
        pki_x509 *cert = nullptr;
    };
    void buildSerials() const;
    // Takes cert's slot out of a table that is up to date.
    void dropSerialSlot(pki_x509 *signer, pki_x509 *cert);
    // Counts a change of the table in place; true (and the table stale)
    // once there were too many since it was made.
    bool tableChanged();
    static constexpr int maxChangesInPlace = 64;
    static bool serialMatches(const SerialKey &key, pki_x509 *cert, const ASN1_INTEGER *serial);
    // Calls found with each certificate filed under (signer, serial), in
    // link order, until it returns false.
    template <class F>
    void forEachWithIssuerSerial(pki_x509 *signer, const ASN1_INTEGER *serial, F found) const;

    // Issuer name key and serial as one hash key.
    static size_t issuerSerialKey(quint64 issuerKey, const ASN1_INTEGER *serial);
    void fileIssuerSerial(pki_x509 *cert) const;
    // Files every certificate by issuer name and serial, once.
    void fileIssuerSerials() const;

    QHash<quint64, QList<pki_x509 *>> bySubject;
    QHash<quint64, QList<pki_x509 *>> byIssuer;
    QHash<pki_x509 *, QList<pki_x509 *>> bySigner;
    // Built by prepareSerials (the list does when a database opens) or on
    // the first serial look-up after a change of many links. Afterwards a
    // new link goes into its place and a removed one leaves it.
    mutable std::vector<SerialSlot> serialSlots;
    mutable size_t serialHint = 0;
    mutable bool serialsStale = true;
    mutable int changesInPlace = 0;
    // Made by prepareSerials or on the first look-up by issuer name and
    // serial (a signing asks whether its serial is taken), then kept up to
    // date by add and remove.
    mutable QMultiHash<size_t, pki_x509 *> byIssuerSerial;
    mutable bool issuerSerialsMade = false;
};

#endif
