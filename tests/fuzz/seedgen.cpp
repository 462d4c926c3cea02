// Seed generator for the targets whose inputs only our own writers make:
// record bodies (fuzz_records), template files (fuzz_temp_file) and whole
// databases (fuzz_db_walk). It reads the keys, requests, certificates and
// revocation lists that make_seeds.sh left in <seed dir>/work:
//   seedgen <seed dir>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QtEndian>

#include <openssl/obj_mac.h>

#include <cstdio>
#include <functional>

#include "db_file.h"
#include "errorEx.h"
#include "opensslInit.h"
#include "pki_crl.h"
#include "pki_key.h"
#include "pki_temp.h"
#include "pki_x509.h"
#include "pki_x509req.h"

namespace {

QString seedDir;

void save(const QString &target, const QString &name, const QByteArray &data)
{
    QDir().mkpath(seedDir + "/" + target);
    QFile f(seedDir + "/" + target + "/" + name);
    if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size())
        throw errorEx("cannot write seed " + f.fileName());
}

QByteArray le32(quint32 v)
{
    QByteArray b(4, '\0');
    qToLittleEndian(v, b.data());
    return b;
}

QByteArray lePart(const QByteArray &part)
{
    return le32(quint32(part.size())) + part;
}

// A record seed: the selector byte of fuzz_records, then the body.
void record(const QString &name, int kind, bool old, const QByteArray &body)
{
    save("fuzz_records", name, QByteArray(1, char(kind | (old ? 0x80 : 0))) + body);
}

QByteArray timeDer(const a1time &t)
{
    QByteArray der(t.derSize(), '\0');
    t.i2d(reinterpret_cast<unsigned char *>(der.data()));
    return der;
}

void fillTemplate(pki_temp &t)
{
    t.setIntName("Server template");
    t.typeLabel = "TLS server";
    t.xname.addEntryByNid(NID_countryName, "DE");
    t.xname.addEntryByNid(NID_organizationName, "Rozi Test");
    t.xname.addEntryByNid(NID_commonName, "server ü");
    t.subAltName = "DNS:copycn";
    t.issAltName = "issuer:copy";
    t.crlDist = "URI:http://example.org/ca.crl";
    t.authInfAcc = "OCSP;URI:http://ocsp.example.org/";
    t.nsComment = "fuzz seed";
    t.nsBaseUrl = "http://example.org/";
    t.bcCritical = t.kuCritical = t.subKey = t.authKey = t.validMidnight = true;
    t.nsCertType = 3;
    t.pathLen = 2;
    t.keyUsage = 5;
    t.extKeyUsage = 3;
    t.caType = 1;
    t.validNumber = 365;
    t.validRange = 0;
}

// An old template body of the given version, as the old dump and the old
// template files carry it: little-endian ints, the subject as seven texts
// in version 1 and as DER from version 2 on.
QByteArray oldTemplateBody(int version, pki_temp &t)
{
    QByteArray b = le32(quint32(version)) + le32(0);
    if (version == 1)
        b += le32(1);
    for (bool v : { t.bcCritical, t.kuCritical, t.ekuCritical, t.subKey, t.authKey })
        db_file::putBool(b, v);
    b += QByteArray(2, '\0');
    if (version > 1)
        b += le32(quint32(t.caType));
    for (int v : { t.pathLen, t.validNumber, t.validRange, t.keyUsage, t.extKeyUsage, t.nsCertType })
        b += le32(quint32(v));
    if (version == 1)
        for (const char *s : { "DE", "Land", "Stadt", "Rozi Test", "Unit", "old server", "a@example.org" })
            db_file::putString(b, s);
    for (const QString &s : { t.subAltName, t.issAltName, t.crlDist, t.nsComment, t.nsBaseUrl,
                              t.nsRevocationUrl, t.nsCARevocationUrl, t.nsRenewalUrl,
                              t.nsCaPolicyUrl, t.nsSslServerName })
        db_file::putString(b, s);
    if (version > 1) {
        QByteArray der(t.xname.derSize(), '\0');
        t.xname.i2d(reinterpret_cast<unsigned char *>(der.data()));
        b += der;
    }
    if (version > 2) {
        db_file::putString(b, t.authInfAcc);
        db_file::putString(b, t.reservedText);
        db_file::putBool(b, t.validMidnight);
    }
    return b;
}

// The certificate's DER (the record body starts with it).
QByteArray certDer(pki_x509 &c)
{
    const int n = i2d_X509(c.getCert(), nullptr);
    QByteArray der(n, '\0');
    unsigned char *p = reinterpret_cast<unsigned char *>(der.data());
    i2d_X509(c.getCert(), &p);
    return der;
}

struct Rec {
    int type;
    QString name;
    QByteArray body;
};

void run()
{
    const QString work = seedDir + "/work/";
    QList<Rec> recs;

    // Keys: private (kept under the empty password) and public only.
    for (const char *f : { "rsa.pem", "dsa.pem", "rsa512.pem" }) {
        pki_key k;
        k.loadFromFile(work + f);
        const QByteArray body = k.toData();
        record(QString("key-%1").arg(QString(f).section(QChar(0x2e), 0, 0)), 0, false, body);
        // The old dump's form: a leading version 1, then little-endian ints.
        record(QString("key-old-%1").arg(QString(f).section(QChar(0x2e), 0, 0)), 0, true,
               le32(1) + le32(uint32_t(k.getKeyType())) + le32(uint32_t(k.getOwnPass())) + body.mid(8));
        recs << Rec{ KEY_RECORD, k.getIntName(), body };
    }

    // Requests, one of them made from an SPKAC.
    {
        pki_x509req r;
        r.loadFromFile(work + "req.pem");
        record("req", 1, false, r.toData());
        record("req-old", 1, true, r.toData());
        recs << Rec{ REQ_RECORD, r.getIntName(), r.toData() };
        pki_x509req s;
        s.loadSpkac(seedDir + "/fuzz_req_file/spkac.txt.spkac");
        record("req-spkac", 1, false, s.toData());
        recs << Rec{ REQ_RECORD, s.getIntName(), s.toData() };
    }

    // Certificates, in the record form and the old dump's forms.
    for (const char *f : { "ca.pem", "leaf.pem" }) {
        pki_x509 c;
        c.loadFromFile(work + f);
        c.setTrust(trustAlways);
        c.setCaTemplate("Server template");
        c.setCrlExpiry(a1time().setDateTime(2051, 1, 1, 0, 0, 0));
        record(QString("cert-%1").arg(QString(f).section(QChar(0x2e), 0, 0)), 2, false, c.toData());
        recs << Rec{ CERT_RECORD, c.getIntName(), c.toData() };
        const QByteArray der = certDer(c);
        record(QString("cert-old-bare-%1").arg(QString(f).section(QChar(0x2e), 0, 0)), 2, true, der);
        QByteArray v5 = le32(5) + lePart(der) + le32(2) + lePart(timeDer(a1time().setNow()));
        db_file::putString(v5, "0A");
        db_file::putString(v5, "tmpl");
        v5 += le32(30) + lePart(timeDer(a1time().setDateTime(2030, 1, 1, 0, 0, 0)));
        record(QString("cert-old-v5-%1").arg(QString(f).section(QChar(0x2e), 0, 0)), 2, true, v5);
        QByteArray v2 = le32(2) + lePart(der) + le32(1) + le32(0) + le32(uint32_t(-1));
        db_file::putString(v2, "tmpl");
        record(QString("cert-old-v2-%1").arg(QString(f).section(QChar(0x2e), 0, 0)), 2, true, v2);
    }

    // Revocation lists.
    for (const char *f : { "crl.pem" }) {
        pki_crl l;
        l.loadFromFile(work + f);
        record(QString("crl-%1").arg(QString(f).section(QChar(0x2e), 0, 0)), 3, false, l.toData());
        record(QString("crl-old-%1").arg(QString(f).section(QChar(0x2e), 0, 0)), 3, true, l.toData());
        recs << Rec{ CRL_RECORD, l.getIntName(), l.toData() };
    }

    // Templates: record bodies, files in the current and the old form,
    // and a current file as the earlier Windows build stored it (CR LF).
    {
        pki_temp t;
        fillTemplate(t);
        const QByteArray body = t.toData();
        record("temp", 4, false, body);
        for (int v = 1; v <= 3; v++) {
            const QByteArray old = oldTemplateBody(v, t);
            record(QString("temp-old-v%1").arg(v), 4, true, old);
            save("fuzz_temp_file", QString("old-v%1.rez").arg(v), le32(quint32(old.size())) + old);
        }
        recs << Rec{ TEMP_RECORD, t.getIntName(), body };
        const QString file = seedDir + "/fuzz_temp_file/current.rez";
        t.writeTemplate(file);
        QFile in(file);
        if (!in.open(QIODevice::ReadOnly))
            throw errorEx("cannot read " + file);
        QByteArray crlf = in.readAll();
        crlf.replace("\n", "\r\n");
        save("fuzz_temp_file", "current-crlf.rez", crlf);
        pki_temp empty;
        empty.writeTemplate(seedDir + "/fuzz_temp_file/empty.rez");
    }

    // Databases: every record kind; then one with a deleted record, an
    // outdated one (rewritten with another length) and a damaged tail.
    const QString dbDir = seedDir + "/fuzz_db_walk";
    QDir().mkpath(dbDir);
    {
        db_file db(dbDir + "/all.rdb");
        for (const Rec &r : recs)
            db.addRecord(r.body, 1, r.type, r.name);
        db.addRecord("setting", 1, SETTING_RECORD, "pwhash");
    }
    {
        const QString path = dbDir + "/damaged.rdb";
        {
            db_file db(path);
            for (const Rec &r : recs.mid(0, 4))
                db.addRecord(r.body, 1, r.type, r.name);
            db.first();
            db.eraseRecord();
            db.setRecord(recs.at(1).body + "x", 1, recs.at(1).type, recs.at(1).name);
        }
        QFile f(path);
        if (!f.open(QIODevice::Append) || f.write(QByteArray::fromHex("cadb196900000200")) != 8)
            throw errorEx("cannot damage " + path);
    }
}

}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: seedgen <seed dir>\n");
        return 2;
    }
    seedDir = QString::fromLocal8Bit(argv[1]);
    opensslInit();
    try {
        run();
    } catch (const errorEx &e) {
        fprintf(stderr, "seedgen: %s\n", qPrintable(e.getString()));
        return 1;
    }
    return 0;
}
