#ifndef ROZI_PKI_X509_H
#define ROZI_PKI_X509_H

#include <memory>

#include <QString>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "a1int.h"
#include "a1time.h"
#include "openssl_ptr.h"
#include "pki_x509super.h"
#include "x509Light.h"
#include "x509extList.h"
#include "x509name.h"
#include "x509rev.h"

class QPixmap;
struct x509Record;

enum trust_state {
    trustNone = 0,
    trustInherit = 1,
    trustAlways = 2,
};

// One X.509 certificate and what the system keeps about it beside the
// certificate itself: the link to its signer, the operator's trust and the
// trust computed along the signer chain, the revocation mark and date, and
// the data it needs as an issuer (next serial, template, CRL validity and
// the expiry of its last CRL).
//
// A certificate read from a record stays in its DER form, with the few
// fields a list needs, until something asks for more: opening a database of
// many certificates then costs little. The whole certificate is decoded on
// the first question only it can answer, and from the first change on (or
// once handed out through getCert()) the decoded certificate alone holds it.
class pki_x509 : public pki_x509super
{
    Q_OBJECT

public:
    explicit pki_x509(const QString &name = QString());
    // A copy: certificate, signer link, key link (with a use count of its
    // own), trust and CA data; the copy starts unrevoked.
    explicit pki_x509(const pki_x509 *crt);
    // Takes ownership of c; a null c leaves an empty certificate, so an
    // item always holds one.
    explicit pki_x509(X509 *c);
    // The certificate of these bytes, kept in its DER form as a record's
    // is; null when they are not exactly one certificate that reading
    // takes undecoded (the caller then decodes it in full).
    static pki_x509 *fromDer(const QByteArray &der);
    // The certificate a light parse already read (not null), kept as it is.
    static pki_x509 *fromLight(const x509Light &parsed);
    ~pki_x509() override;

    // Record body and old dump bodies. A damaged body throws errorEx and
    // leaves the item as it was.
    void fromData(const unsigned char *p, const db_header *head) override;
    void fromOldData(const unsigned char *p, int size) override;
    QByteArray toData() override;

    // Files.
    void loadFromFile(const QString &fname);
    // The same from the bytes of the file fname, read already; without
    // certBlocks (no PEM block of the file names a certificate) only the
    // DER form is tried.
    void loadFromFileBytes(const QByteArray &data, const QString &fname, bool certBlocks);
    void writeCert(const QString &fname, bool pem, bool append = false,
                   SafeFile::Agreement agreed = SafeFile::Agreement()) const;
    // Several certificates one after another in one PEM file, written in
    // one go (never a file that holds only the first few).
    static void writeCerts(const QList<pki_x509 *> &certs, const QString &fname,
                           SafeFile::Agreement agreed = SafeFile::Agreement());
    // The file form; fname only names the file in errors.
    QByteArray fileBytes(const QString &fname, bool pem) const;
    void writeToDir(const QString &dir) override;

    // The certificate itself, still owned by the item (for the containers
    // and revocation lists that hand it to the library); decoded now if it
    // was not yet. Never null: a certificate that fails to decode (which the
    // checks at read time make all but impossible) shows as an empty one
    // while its record keeps the bytes read.
    X509 *getCert() const;
    // The certificate decoded for one use, the caller's to free: one kept
    // in its DER form stays so, which an export of many certificates
    // needs. Null when it does not decode.
    X509Ptr decodedCopy() const;
    // Whether the certificate is still in its DER form only.
    bool isDecoded() const { return cert != nullptr; }

    // Names, key and serial.
    x509name getSubject() const override;
    x509name getIssuer() const;
    // Keys of the canonical subject and issuer names, for indexes: equal
    // names have equal keys, but one key may stand for several names.
    quint64 subjectKey() const;
    quint64 issuerKey() const;
    // Whether this certificate's issuer is candidate's subject.
    bool issuerIsSubjectOf(const pki_x509 *candidate) const;
    void setSubject(const x509name &name);
    void setIssuer(const x509name &name);
    pki_key *getPubKey() const override;
    void setPubKey(pki_key *key);
    // The subject's public key as encoded in the certificate (its
    // SubjectPublicKeyInfo), without decoding the key: matching keys by
    // these bytes first spares decoding every certificate's key. The same
    // bytes are the same key; empty for a certificate without one.
    QByteArray publicKeyDer() const override;
    // From the stored bytes: no key is decoded.
    QByteArray publicKeyBits() const override;
    a1int getSerial() const;
    void setSerial(const a1int &serial);
    QString getSigAlgName() const;
    // The digest of the present signature, nullptr when there is none.
    const EVP_MD *getDigest() const;
    QString fingerprint(const EVP_MD *md) const;
    // Same certificate; never throws.
    bool compare(const pki_base *other) const override;
    a1int hashCertInfo(const EVP_MD *md) const;
    a1int digestWithSerial(const a1int &serial) const;
    bool serialMatchesDigest(const a1int &serial) const;
    bool issuerAndSerialDiffer(const pki_x509 *other) const;

    // Extensions. No certificate carries an extension twice: adding one
    // whose object is already present replaces the present one in place.
    void addExtension(const x509ext &ext);
    bool hasExtension(int nid) const;
    x509ext getExtByNid(int nid) const;
    x509extList getExtensions() const override;
    x509extList getCertExtensions() const;

    // Signing and the signer link.
    void sign(pki_key *key, const EVP_MD *md);
    // Links candidate as the signer when its key verifies this certificate
    // and the library would take it as the issuer (issuedBy). An
    // established link is never replaced. Never throws.
    bool verifySigner(pki_x509 *candidate);
    // The same test without touching the link: whether candidate signed
    // this certificate and the library would take it as the issuer.
    bool signedBy(pki_x509 *candidate) const;
    // Whether the library would take candidate as this certificate's
    // issuer (X509_check_issued): names, authority key identifier,
    // signature algorithm against the key type, and the issuer's key usage.
    // The certificate itself only needs to name itself: a self-signed end
    // entity rarely allows certificate signing, and the library takes it
    // as self-signed all the same. The signature is not checked. Never
    // throws.
    bool issuedBy(pki_x509 *candidate) const;
    // The order in which certificates that all qualify as one
    // certificate's signer are preferred: the one valid longest, then the
    // one issued last, then (so that no two differ) by their encodings.
    // Nothing about arrival or file order enters: every choice made is the
    // one made again when the database is read.
    static bool preferredSigner(const pki_x509 *a, const pki_x509 *b);
    pki_x509 *getSigner() const { return signer; }
    void forgetSigner(const pki_base *item);

    // Trust. Values outside 0..2 are refused by the setters and clamped
    // (and corrected in place) by the getters. getTrust reads trustNone
    // while a revocation list marks the certificate.
    int getTrust() const;
    // The setting as it counts, which is what the list, the trust dialog and
    // the exports go by: a self-signed certificate has no signer to inherit
    // from, so its "inherit" reads as trustNone. The stored setting is left
    // as the operator chose it.
    int trustInForce() const;
    int getEffTrust() const;
    void setTrust(int t);
    void setEffTrust(int t);
    // Follows the signer chain; stops at a repeated certificate. Never
    // changes the setting.
    int calcEffTrust() const;

    // Validity, written as RFC 5280 asks (UTCTime up to 2049,
    // GeneralizedTime from 2050 on).
    a1time getNotBefore() const;
    a1time getNotAfter() const;
    void setNotBefore(const a1time &t);
    void setNotAfter(const a1time &t);
    // -1 expired, 1 not yet valid, 0 valid now.
    int checkValidity() const;
    // -1 without signer, 0 unchanged, 1 end cut, 2 start cut.
    int clampValidityToSigner(const pki_x509 *signerCert);

    // Revocation. Revoking, by the operator or by a list, sets the trust
    // setting to trustNone; restoring leaves it there. A revoked
    // certificate that earlier builds stored with another setting keeps
    // it in the record and is untrusted all the same.
    //
    // Two sources: the operator's state, which the record holds, and the
    // mark of a revocation list, which lives in memory only (lists mark
    // again whenever they are read) and wins while it is there. The mark
    // withdraws the trust only while it lasts (getTrust reads trustNone);
    // the setting underneath is what a save writes, and what counts again
    // when the mark goes. The operator's setRevoked and revoke take the
    // mark away: what the operator set is what counts, and is what a save
    // writes.
    bool isRevoked() const { return revoked || listRevocation; }
    void setRevoked(bool on);
    void revoke(const a1time &date);
    a1time getRevocationDate() const { return listRevocation ? *listRevocation : revokedDate; }
    x509rev getRevocationEntry() const;
    // A list revokes many certificates at one moment: they share its date.
    void markRevokedByList(std::shared_ptr<const a1time> date);
    bool isMarkedByList() const { return bool(listRevocation); }
    // Everything revoking, restoring or marking changes, to be put back
    // when what caused the change cannot be stored.
    struct revocationState
    {
        bool revoked = false;
        a1time date;
        std::shared_ptr<const a1time> listMark;
        int trust = 0;
        int effTrust = 0;
    };
    revocationState getRevocationState() const;
    void setRevocationState(const revocationState &state);

    // CA data.
    a1int getCaSerial() const { return caSerial; }
    void setCaSerial(const a1int &serial) { caSerial = serial; }
    a1int nextCaSerial();
    int getCrlDays() const { return crlDays; }
    void setCrlDays(int days);
    QString getCaTemplate() const { return caTemplate; }
    void setCaTemplate(const QString &name);
    a1time getCrlExpiry() const { return crlExpiry; }
    void setCrlExpiry(const a1time &t) { crlExpiry = t; }
    bool canSign() const;
    // A basicConstraints extension with cA set; canSign needs the private
    // key as well.
    bool isCa() const;

    // List.
    QVariant columnData(int col) const override;
    // Typed values in the order of the column texts: names as they are, the
    // serial's length and digits, dates and the trust as numbers.
    QVariant sortData(int col) const override;
    // The same order as sortData, between two certificates.
    std::optional<bool> sortsBefore(const pki_base *other, int col) const override;
    QVariant getIcon() const override;
    int iconIndex() const;

    // Filled by the shell at start-up: valid, valid with key, invalid,
    // invalid with key.
    static QPixmap *icons[4];

private:
    x509Record snapshot() const;
    void adopt(x509Record &r);
    void setAsn1Time(bool notAfter, const a1time &t);
    // The decoded certificate (decoding it now if need be); an empty
    // stand-in when the bytes read do not decode.
    X509 *x509() const;
    // The decoded certificate for a change; throws when it does not decode.
    X509 *editable();
    // Answers come from the bytes read rather than a decoded certificate.
    bool raw() const { return !light.isNull() && (!cert || undecodable); }
    // The bytes read are no longer the certificate.
    void dropRead();
    // Raises failure unless ok, then marks the encoding stale.
    void changed(bool ok, const char *failure);
    // The certificate's encoding: as read, or written from the decoded one.
    QByteArray encoding() const;
    int signatureNid() const;
    QByteArray tbsDigest(const EVP_MD *md) const;
    void withdrawTrust();

    pki_x509 *signer;
    // The operator's revocation date, as stored.
    a1time revokedDate;
    std::shared_ptr<const a1time> listRevocation;
    a1time crlExpiry;
    bool revoked;
    // Clamped on read, and the effective trust is recomputed whenever the
    // icon is drawn: both change through const readers.
    mutable int trust;
    mutable int effTrust;
    a1int caSerial;
    int crlDays;
    QString caTemplate;
    // The certificate as read, while nothing changed it (null otherwise);
    // when cert is decoded as well, both say the same.
    mutable x509Light light;
    mutable X509Ptr cert;
    mutable bool undecodable;
    mutable bool keysKnown;
    mutable quint64 subjKey;
    mutable quint64 issKey;
    // The subject's common name for the list column, asked for again and
    // again when the column is sorted.
    mutable bool commonNameKnown;
    mutable QString commonName;
    // The serial as the list shows it and the sort keys of the serial and
    // the expiry, made once: sorting asks for them again and again, and
    // each would decode a part of the certificate. Dropped with the bytes
    // read, on every change of the certificate.
    void makeSortKeys() const;
    mutable bool sortKeysKnown = false;
    // As an issuer: the last answer of issuedBy for a certificate kept as
    // bytes, with what of that certificate it depends on. Dropped with
    // every change of this certificate.
    struct issuerMemo
    {
        QByteArray facts;
        int code = -1;
    };
    mutable issuerMemo issuedMemo;
    mutable QString serialText;
    mutable QByteArray serialKey;
    mutable qint64 notAfterKey = 0;
};

#endif
