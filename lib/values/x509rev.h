#ifndef ROZI_X509REV_H
#define ROZI_X509REV_H

#include <openssl/x509.h>

#include "a1int.h"
#include "a1time.h"

// One entry of a revocation list: serial number, revocation date and
// whatever entry extensions a copied entry carried. Copied deeply.
class x509rev
{
public:
    x509rev();
    // A null r gives a new empty entry.
    x509rev(const X509_REVOKED *r);
    x509rev(const x509rev &other);
    x509rev &operator=(const x509rev &other);
    ~x509rev();

    void set(const X509_REVOKED *r);
    void setSerial(const a1int &serial);
    // Encoded as X.509 wants it: UTCTime for 1950 to 2049, GeneralizedTime
    // otherwise. A date that holds no time leaves the entry's date alone.
    void setDate(const a1time &date);
    a1int getSerial() const;
    // The revocation date as GeneralizedTime.
    a1time getDate() const;

    // Same serial and the same moment of revocation.
    bool operator==(const x509rev &other) const;

    // A new copy; the caller frees it.
    X509_REVOKED *get() const;

private:
    X509_REVOKED *value;
};

#endif
