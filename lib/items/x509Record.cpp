/*
 * Reads and writes the body of a certificate record: the current layout in a fixed field order,
 * and old dump bodies whose fields grow with their version number. The certificate is kept as its
 * bytes through x509Light when they match what a decoded copy would write, and fully decoded
 * otherwise. Times are read in their stored DER form. Any failure goes through reporter->failed.
 */
#include "x509Record.h"

#include "db_file.h"
#include "db_reader.h"
#include "derOf.h"
#include "errorEx.h"
#include "pki_base.h"

namespace {

QByteArray timeDer(const a1time &t)
{
    const int size = t.derSize();
    QByteArray der(size, '\0');
    unsigned char *start = reinterpret_cast<unsigned char *>(der.data());
    // Empty when the time has no encoding or i2d writes a count other than the one announced;
    // write() treats an empty result as a failure.
    if (size <= 0 || t.i2d(start) != start + size)
        return QByteArray();
    return der;
}

// A certificate at the cursor, of at most size bytes: kept as its bytes
// when they are what a decoded copy would write again, else decoded.
void readCert(db_reader &body, int size, const pki_base *reporter, x509Record &r)
{
    body.need(size);
    const unsigned char *const start = body.pos();
    long used = 0;
    x509Light light;
    // On Parsed, any decoded copy is dropped, so at most one of light and cert is set.
    switch (light.parse(start, size, &used)) {
    case x509Light::Parsed:
        body.advanceTo(start + used);
        r.light = std::move(light);
        r.cert.reset();
        return;
    case x509Light::Malformed:
        reporter->failed("证书解码失败");
    case x509Light::NeedsFullDecode:
        break;
    }
    const unsigned char *p = start;
    X509Ptr x(d2i_X509(nullptr, &p, size));
    if (!x)
        reporter->failed("证书解码失败");
    // The decoded copy is checked against the bytes it came from, [start, p); an empty result
    // marks the stored record as damaged.
    if (storableDerOf<X509>(x.get(), i2d_X509, d2i_X509, X509_free, start, p - start).isEmpty())
        reporter->failed("证书解码失败：数据库记录已损坏");
    body.advanceTo(p);
    r.light.clear();
    r.cert = std::move(x);
}

// Kept in the form stored: the item converts it once when it takes it over.
void readTime(db_reader &body, int size, const pki_base *reporter, a1time &into)
{
    body.need(size);
    // d2i returns the position past what it read, so an unchanged position means nothing decoded.
    const unsigned char *p = into.d2i(body.pos(), size);
    if (p == body.pos())
        reporter->failed("时间解码失败");
    body.advanceTo(p);
}

// A length-prefixed part of an old body, as a reader of its own.
db_reader oldPart(db_reader &body, int len)
{
    return db_reader(body.take(len), len);
}

} // namespace

void x509Record::read(db_reader &body, const pki_base *reporter)
{
    // The fields are taken from the cursor in order. readCert and readTime are offered everything
    // left but advance only past their own element.
    readCert(body, body.left(), reporter, *this);
    trust = int(db_file::getInt(body));
    revoked = db_file::getBool(body);
    readTime(body, body.left(), reporter, revokedDate);
    caSerial.setHex(db_file::getString(body));
    caTemplate = db_file::getString(body);
    crlDays = int(db_file::getInt(body));
    readTime(body, body.left(), reporter, crlExpiry);
}

QByteArray x509Record::write(const QByteArray &der, const pki_base *reporter) const
{
    const QByteArray revDer = timeDer(revokedDate);
    const QByteArray expiryDer = timeDer(crlExpiry);
    if (der.isEmpty() || revDer.isEmpty() || expiryDer.isEmpty())
        reporter->failed("证书无法编码");

    QByteArray body;
    body.append(der);
    db_file::putInt(body, uint32_t(trust));
    db_file::putBool(body, revoked);
    body.append(revDer);
    db_file::putString(body, caSerial.toHex());
    db_file::putString(body, caTemplate);
    db_file::putInt(body, uint32_t(crlDays));
    body.append(expiryDer);
    return body;
}

bool x509Record::readOld(db_reader &body, const pki_base *reporter)
{
    // The copy is taken before the version is read, so a bare certificate is reread from its first
    // byte.
    const db_reader whole = body;
    const int version = pki_base::readLegacyInt(body);
    // Any value outside 1 to 5 is taken as the start of a bare certificate.
    if (version < 1 || version > 5) {
        // A bare certificate: old dumps wrote nothing else in its place.
        db_reader all = whole;
        readCert(all, all.left(), reporter, *this);
        revokedDate.setTime(0);
        trust = 1;
        return true;
    }

    // Each length-prefixed part gets its own bounded reader. The outer cursor moves past the whole
    // part, even if the certificate inside is shorter.
    db_reader certPart = oldPart(body, pki_base::readLegacyInt(body));
    readCert(certPart, certPart.left(), reporter, *this);
    trust = pki_base::readLegacyInt(body);

    db_reader revPart = oldPart(body, pki_base::readLegacyInt(body));
    if (revPart.atEnd()) {
        revoked = false;
        revokedDate = a1time();
    } else {
        // Version 3 stored the date without meaning a revocation.
        if (version != 3)
            revoked = true;
        readTime(revPart, revPart.left(), reporter, revokedDate);
    }

    caSerial = a1int(1);
    caTemplate.clear();
    crlDays = 30;
    crlExpiry = a1time();
    if (version >= 2 && version <= 4) {
        const int serial = pki_base::readLegacyInt(body);
        // A negative stored serial means the next serial follows the certificate's own: a
        // certificate with serial 7 gives caSerial 8.
        if (serial < 0) {
            caSerial = light.isNull() ? a1int(X509_get0_serialNumber(cert.get()))
                                      : light.serial();
            ++caSerial;
        } else {
            caSerial = a1int(long(serial));
        }
    } else if (version == 5) {
        caSerial.setHex(db_file::getString(body));
    }
    // Version 2 adds the template name, version 3 the CRL days and expiry, and version 5 stores
    // the serial as hexadecimal text.
    if (version >= 2)
        caTemplate = db_file::getString(body);
    if (version >= 3) {
        crlDays = pki_base::readLegacyInt(body);
        db_reader expPart = oldPart(body, pki_base::readLegacyInt(body));
        if (!expPart.atEnd())
            readTime(expPart, expPart.left(), reporter, crlExpiry);
    }
    // False means a versioned body, not a bare certificate.
    return false;
}
