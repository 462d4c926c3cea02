#ifndef ROZI_TESTPKI_H
#define ROZI_TESTPKI_H

#include <QString>
#include <QStringList>

// Certificates made with the openssl command line inside a fixture
// directory: name.pem over a new unencrypted 2048-bit RSA key name.key,
// valid for 100 years so nothing goes stale. Subjects are UTF-8.
namespace TestPki {

// A self-signed certificate; extra goes to "openssl req" (-addext and the
// like).
bool selfSigned(const QString &dir, const QString &name, const QString &subject,
                const QStringList &extra = QStringList());

// A certificate issued by issuer.pem with issuer.key, made from the request
// name.csr; extFile, when given, holds its extensions.
bool issued(const QString &dir, const QString &name, const QString &subject,
            const QString &issuer, int serial, const QString &extFile = QString());

}

#endif
