#ifndef ROZI_X509RECORD_H
#define ROZI_X509RECORD_H

#include <QByteArray>
#include <QString>

#include "a1int.h"
#include "a1time.h"
#include "openssl_ptr.h"
#include "x509Light.h"

class db_reader;
class pki_base;

// The fields of a certificate record body beside the certificate's own
// contents, and the body layouts: the current one and those of old dumps
// (versions 1 to 5, or a bare certificate). Reading is all or nothing: a
// damaged body throws errorEx (with the reporting item's class as origin)
// before the caller takes over any field.
struct x509Record {
    // The certificate read: as its bytes (light) when they are the ones a
    // decoded copy would write, else decoded (cert). Both null: the item
    // keeps its certificate.
    x509Light light;
    X509Ptr cert;
    int trust = 0;
    bool revoked = false;
    // Unset until read or copied in (making the current time would be
    // wasted on every record read).
    a1time revokedDate { nullptr };
    a1int caSerial { 1 };
    QString caTemplate;
    int crlDays = 30;
    a1time crlExpiry { nullptr };

    // The current layout: certificate DER, trust, revoked flag, revocation
    // date, CA serial as hexadecimal text, template name, CRL days, expiry.
    void read(db_reader &body, const pki_base *reporter);
    // der is the certificate's encoding; empty when it does not encode.
    QByteArray write(const QByteArray &der, const pki_base *reporter) const;
    // An old dump body; revoked must hold the item's present flag, which a
    // version 3 body leaves alone. Returns true for a bare certificate.
    bool readOld(db_reader &body, const pki_base *reporter);
};

#endif
