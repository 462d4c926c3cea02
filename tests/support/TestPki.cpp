#include "TestPki.h"

#include "TestFiles.h"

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

}
