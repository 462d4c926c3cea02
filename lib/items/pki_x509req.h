#ifndef ROZI_PKI_X509REQ_H
#define ROZI_PKI_X509REQ_H

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "fileKind.h"
#include "openssl_ptr.h"
#include "pki_x509super.h"

class QPixmap;
class x509extList;
class x509name;

// One PKCS#10 certificate request, optionally carrying the Netscape SPKAC
// it was made from. Requests read from an SPKAC file have no PKCS#10
// signature of their own: the SPKAC's signature stands for it.
class pki_x509req : public pki_x509super
{
    Q_OBJECT

public:
    explicit pki_x509req(const QString &name = QString());
    ~pki_x509req() override;

    // Filled by the shell at start-up: 0 no key linked, 1 key linked,
    // 2 request made from an SPKAC.
    static QPixmap *icons[3];

    // Record body: the request's DER, then the SPKAC's DER when there is one.
    // A damaged body throws errorEx and leaves the item as it was.
    void fromData(const unsigned char *p, const db_header *head) override;
    void fromOldData(const unsigned char *p, int size) override;
    QByteArray toData() override;
    // Same request (MD5 of the DER); never throws.
    bool compare(const pki_base *other) const override;
    QVariant columnData(int col) const override;
    QVariant getIcon() const override;

    // Fills the request with key, subject and extensions and signs it with
    // the key's private part. Extensions that only a certificate issuer can
    // state (subject and authority key identifiers, issuer alternative
    // name) and empty placeholders are dropped; of several entries of one
    // kind the last replaces the earlier in place. On any failure the
    // request stays as it was.
    void createReq(pki_key *key, const x509name &dn, const EVP_MD *md, x509extList el);
    // Adds one attribute (e.g. challengePassword); an empty value adds none.
    void addAttribute(int nid, const QString &value);

    x509name getSubject() const override;
    void setSubject(const x509name &name);
    pki_key *getPubKey() const override;
    // The encoding the request holds: no key is made.
    QByteArray publicKeyDer() const override;
    x509extList getExtensions() const override;
    QString getSigAlgName() const;
    // 1 when the request's signature, or else its SPKAC's, verifies with
    // the request's public key; 0 otherwise. Never throws.
    int verify() const override;
    // The request itself, still owned by the item.
    X509_REQ *getReq() const { return request.get(); }

    // SPKAC.
    bool isSpki() const { return bool(spki); }
    // Takes ownership of spki. Accepted only when its signature verifies
    // with the key it carries; that key then becomes the request's key.
    // A rejected SPKAC throws errorEx and leaves the item as it was.
    void setSpki(NETSCAPE_SPKI *spki);
    void setSpkiBase64(const char *text);
    void setSpkiDer(const unsigned char *p, int size);

    // Files: PEM, then DER, then the SPKAC name=value form.
    void loadFromFile(const QString &fname);
    void loadSpkac(const QString &fname);
    void writeReq(const QString &fname, bool pem, SafeFile::Agreement agreed = SafeFile::Agreement()) const;
    // The file form; fname only names the file in errors.
    QByteArray fileBytes(const QString &fname, bool pem) const;
    // The SPKAC name=value file of a request made from an SPKAC: its
    // subject and the SPKAC, read back whole by loadFromFile.
    QByteArray spkacBytes(const QString &fname) const;
    // PEM, or the SPKAC file for a request made from an SPKAC.
    void writeToDir(const QString &dir) override;

private:
    void markUnsigned();
    void readBody(const unsigned char *p, int size);
    // badLine, when given, gets the line a syntax error stood on (0 for
    // any other failure).
    // Throws what a file that is neither a request nor SPKAC text holds,
    // when that is known; returns when the SPKAC reader's words stand.
    void refuseUnread(const QByteArray &data, const QString &fname, const fileKind::Look &look,
                      int badLine) const;
    void parseSpkac(const QByteArray &text, const QString &fname, int *badLine = nullptr);
    static QString valueText(const QByteArray &value);

    X509ReqPtr request;
    NetscapeSpkiPtr spki;
};

#endif
