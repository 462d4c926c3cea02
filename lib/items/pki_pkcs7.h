#ifndef ROZI_PKI_PKCS7_H
#define ROZI_PKI_PKCS7_H

#include <QString>

#include <memory>

#include <openssl/bio.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "openssl_ptr.h"
#include "pki_base.h"

class pki_x509;
class pkcs7Bundle;

// A PKCS#7 structure for one import or export: the certificates a bundle
// carries, or data signed or encrypted with a certificate. Never stored.
class pki_pkcs7 : public pki_base
{
    Q_OBJECT

public:
    // An empty signed-data structure, ready to receive certificates.
    explicit pki_pkcs7(const QString &name = QString());
    ~pki_pkcs7() override;

    // PEM or DER, as unaltered bytes. The structure read replaces the
    // container's; a file that does not read leaves it as it was. A bundle's
    // certificates are kept undecoded; the library's structure is made
    // from the bytes read when something needs it (getPkcs7, getCertStack,
    // addCert, writePkcs7).
    void loadFromFile(const QString &fname);
    void writePkcs7(const QString &fname, bool pem, SafeFile::Agreement agreed = SafeFile::Agreement()) const;

    void addCert(pki_x509 *cert);
    // The certificate set of signed (and signed-and-enveloped) data; null
    // for other types. Still owned by the container.
    STACK_OF(X509) *getCertStack() const;
    // -1 when there is no certificate set.
    int numCert() const;
    // A new certificate item with its automatic name, owned by the caller;
    // null for an index that names no certificate.
    pki_x509 *getCert(int i) const;

    // Replace the structure by signed data over the input, signed with the
    // signer's linked private key and carrying the signer's chain. Nothing
    // happens without a signer. When the key cannot be had (none linked,
    // password prompt cancelled) the container stays as it was.
    void signBio(pki_x509 *signer, BIO *in);
    void signFile(pki_x509 *signer, const QString &fname);
    void signCert(pki_x509 *signer, pki_x509 *content);
    // Replace the structure by enveloped data for the recipient alone
    // (triple DES). Nothing happens without a recipient.
    void encryptBio(pki_x509 *recipient, BIO *in);
    void encryptFile(pki_x509 *recipient, const QString &fname);

    // Still owned by the container.
    PKCS7 *getPkcs7() const;

private:
    BioPtr openInput(const QString &fname) const;
    // Turns a bundle read undecoded into the library's structure.
    void decodeBundle() const;
    // The structure made from the bytes of a bundle read holds no other
    // state than those bytes: making it on demand changes nothing the
    // container's users can see, hence both are mutable.
    mutable Pkcs7Ptr p7;
    // A bundle read from a file, while nothing has needed its structure.
    mutable std::unique_ptr<pkcs7Bundle> bundle;
};

#endif
