#include "TestPki.h"

#include <openssl/asn1.h>

#include "TestFiles.h"
#include "db_file.h"
#include "pki_base.h"

namespace TestPki {

bool selfSigned(const QString &dir, const QString &name, const QString &subject,
                const QStringList &extra)
{
    const QStringList args = { "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                               name + ".key", "-out", name + ".pem", "-days", "36500",
                               "-utf8", "-subj", subject };
    return !TestFiles::runOpenssl(args + extra, dir).isNull();
}

bool issued(const QString &dir, const QString &name, const QString &subject,
            const QString &issuer, int serial, const QString &extFile)
{
    if (TestFiles::runOpenssl({ "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                name + ".key", "-out", name + ".csr", "-utf8", "-subj", subject },
                              dir)
            .isNull())
        return false;
    QStringList sign = { "x509", "-req", "-in", name + ".csr", "-CA", issuer + ".pem",
                         "-CAkey", issuer + ".key", "-set_serial", QString::number(serial),
                         "-days", "36500", "-out", name + ".pem" };
    if (!extFile.isEmpty())
        sign << "-extfile" << extFile;
    return !TestFiles::runOpenssl(sign, dir).isNull();
}

void loadBody(pki_base &item, const QByteArray &body)
{
    db_header head {};
    head.len = uint32_t(DB_HEADER_SIZE + body.size());
    head.type = uint16_t(item.getType());
    head.version = uint16_t(item.getVersion());
    item.fromData(reinterpret_cast<const unsigned char *>(body.constData()), &head);
}

QByteArray withEocSigAlgParam(QByteArray der, int sigLength)
{
    const int at = int(der.size()) - ASN1_object_size(0, sigLength + 1, V_ASN1_BIT_STRING) - 2;
    if (at < 0 || der.mid(at, 2) != QByteArray("\x05\x00", 2))
        return QByteArray();
    der[at] = char(0x20);
    return der;
}

}
