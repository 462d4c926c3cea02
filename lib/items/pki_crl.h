#ifndef ROZI_PKI_CRL_H
#define ROZI_PKI_CRL_H

#include <QByteArray>
#include <QString>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "a1int.h"
#include "a1time.h"
#include "openssl_ptr.h"
#include "pki_base.h"
#include "x509ext.h"
#include "x509name.h"
#include "x509rev.h"

class QPixmap;
class pki_key;
class pki_x509;

// One certificate revocation list, imported or issued for one of our CA
// certificates, with a link to the certificate that issued it.
class pki_crl : public pki_base
{
    Q_OBJECT

public:
    explicit pki_crl(const QString &name = QString());
    ~pki_crl() override;

    // Files: PEM or DER, as unaltered bytes.
    void loadFromFile(const QString &fname);
    void writeCrl(const QString &fname, bool pem, SafeFile::Agreement agreed = SafeFile::Agreement()) const;
    void writeToDir(const QString &dir) override;
    // The file form; fname only names the file in errors.
    QByteArray fileBytes(const QString &fname, bool pem) const;

    // The record body is the DER of the list. A body that does not decode
    // throws errorEx and keeps the present list.
    void fromData(const unsigned char *p, const db_header *head) override;
    void fromOldData(const unsigned char *p, int size) override;
    QByteArray toData() override;
    // Same issuer name, last update and next update.
    bool compare(const pki_base *other) const override;

    // Issuing: createCrl, addRevoked and addExtension as needed, the two
    // dates, then sign.
    void createCrl(const QString &name, pki_x509 *iss);
    void addRevoked(const x509rev &rev);
    // Placeholders (invalid extensions) are skipped.
    void addExtension(const x509ext &ext);
    // Encoded as X.509 wants it: UTCTime for 1950 to 2049, GeneralizedTime
    // otherwise.
    void setLastUpdate(const a1time &t);
    void setNextUpdate(const a1time &t);
    // Without a private key this throws: a list is never left unsigned
    // while its caller takes it for issued.
    void sign(pki_key *key, const EVP_MD *md);
    // True when key's public key verifies the signature. Never throws.
    bool verify(pki_key *key) const;
    // Whether cert issued this list as the library would see it: its key
    // verifies the signature and the list's authority key identifier, when
    // it has one, names cert (key identifier, issuer and serial). The
    // subject name is the caller's to match. Never throws.
    bool issuedBy(const pki_x509 *cert) const;
    // Whether the list's authority key identifier, when it has one, names
    // cert (key identifier, issuer and serial); a list without one names
    // every certificate. The signature is not checked. Never throws.
    bool identifies(const pki_x509 *cert) const;

    pki_x509 *getIssuer() const { return issuer; }
    void setIssuer(pki_x509 *iss) { issuer = iss; }
    x509name getIssuerName() const;
    // A missing field reads as 1970-01-01 00:00:00 UTC.
    a1time getLastUpdate() const;
    a1time getNextUpdate() const;
    a1int getVersion() const;
    QString getSigAlgName() const;
    int revokedCount() const;
    // An empty entry for an index that names none.
    x509rev getRevoked(int i) const;
    QString getExtensionsHtml() const;
    x509ext getExtByNid(int nid) const;
    // Still owned by the item, and for reading only: changes go through
    // the setters above, which know the stored encoding is then stale.
    X509_CRL *getCrl() const { return crl.get(); }
    // The DER of the list as it stands (the bytes read or stored while
    // nothing changed it); empty when it does not encode.
    QByteArray encoding() const;

    QVariant columnData(int col) const override;
    QVariant getIcon() const override;

    static QPixmap *icon;

private:
    void decode(const unsigned char *p, int size);
    ASN1_TIME *encodeTime(const a1time &t) const;

    pki_x509 *issuer;
    X509CrlPtr crl;
    // The last encoding of crl known to decode again whole (read from a
    // record or a file, or stored): an unchanged list is not decoded a
    // second time to prove it. Empty when none is known.
    QByteArray checkedDer;
    // checkedDer is the encoding of crl as it stands: nothing changed it
    // since, and storing it again needs no encoding at all.
    bool derCurrent = false;
};

#endif
