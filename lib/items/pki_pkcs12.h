#ifndef ROZI_PKI_PKCS12_H
#define ROZI_PKI_PKCS12_H

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>

#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include "openssl_ptr.h"
#include "pki_base.h"

class pass_info;
class pki_key;
class pki_x509;

// A PKCS#12 file for one import or export: a certificate, its private key
// and any number of CA certificates. Never stored.
class pki_pkcs12 : public pki_base
{
    Q_OBJECT

public:
    // For export: copies of the certificate and the key; cb asks for the
    // new file's password.
    pki_pkcs12(const QString &alias, pki_x509 *cert, pki_key *key, pem_password_cb *cb);
    // Reads the file; cb asks for its password when the empty one does not
    // open it. A cancelled prompt throws an empty errorEx.
    pki_pkcs12(const QString &fname, pem_password_cb *cb);
    ~pki_pkcs12() override;

    void addCaCert(pki_x509 *ca);
    int numCa() const;
    // New items owned by the caller; null when there is none.
    pki_key *getKey() const;
    pki_x509 *getCert() const;
    pki_x509 *getCaCert(int i) const;
    QString getAlias() const { return alias; }

    // Written with the library's default algorithms, created with mode
    // 0600 and all or nothing: a cancelled prompt or a failure leaves an
    // existing file untouched.
    void writePkcs12(const QString &fname, SafeFile::Agreement agreed = SafeFile::Agreement()) const;

    // The friendly name written is the internal name's UTF-8, at most this
    // many bytes and never cut inside a character.
    enum { MAX_FRIENDLY_NAME = 100 };

private:
    QByteArray askPassword(pass_info *info, int size, int max) const;
    void readFile(const QString &fname);
    [[noreturn]] void readError(const QString &fname) const;
    // The file does not decode as PKCS#12: damaged, or another kind.
    [[noreturn]] void refuseUnread(const QByteArray &data, const QString &fname) const;

    QString alias;
    std::unique_ptr<pki_x509> cert;
    std::unique_ptr<pki_key> key;
    X509StackPtr certstack;
    pem_password_cb *passcb;
};

#endif
