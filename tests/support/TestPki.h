#ifndef ROZI_TESTPKI_H
#define ROZI_TESTPKI_H

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <openssl/types.h>

class pki_base;

// Item fixtures. Certificates are made with the openssl command line inside
// a fixture directory: name.pem over a new unencrypted 2048-bit RSA key
// name.key, valid for 100 years so nothing goes stale. Subjects are UTF-8.
namespace TestPki {

// A self-signed certificate; extra goes to "openssl req" (-addext and the
// like).
bool selfSigned(const QString &dir, const QString &name, const QString &subject,
                const QStringList &extra = QStringList());

// A certificate issued by issuer.pem with issuer.key, made from the request
// name.csr; extFile, when given, holds its extensions.
bool issued(const QString &dir, const QString &name, const QString &subject,
            const QString &issuer, int serial, const QString &extFile = QString());

// The DER of a signed object (certificate, request, CRL, SPKAC) whose
// signature has sigLength bytes, with the NULL parameter of the outer
// signature algorithm turned into an empty constructed [UNIVERSAL 0]
// (05 00 -> 20 00): a form the library reads but cannot write back.
// Empty when the parameter is not where it should be.
QByteArray withEocSigAlgParam(QByteArray der, int sigLength);

// Hands body to item's fromData as the record file does: behind a header
// of the item's type and version that counts the body's length.
void loadBody(pki_base &item, const QByteArray &body);

// Certificates made in process, for the many a list test needs.

// The name CN=cn (UTF-8); the caller frees it.
X509_NAME *cnName(const QString &cn);

// What basicConstraints a certificate made in process carries: none, the
// leaf's CA:FALSE, or a critical CA:TRUE.
enum class Constraints { None, Leaf, Ca };

// A version 3 certificate for cn over the key subject, issued under the
// name CN=issuerCn and signed by issuerKey with SHA-256; valid from a day
// ago for days days from now.
X509 *certificate(const QString &cn, const QString &issuerCn, EVP_PKEY *subject,
                  EVP_PKEY *issuerKey, long serial, long days, Constraints constraints);

}

#endif
