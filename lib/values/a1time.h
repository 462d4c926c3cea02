#ifndef ROZI_A1TIME_H
#define ROZI_A1TIME_H

#include <ctime>

#include <QString>

#include <openssl/asn1.h>

// An ASN.1 time, copied deeply and normally held as GeneralizedTime
// (YYYYMMDDHHMMSSZ, UTC). The value may be null ("no time held"): in-place
// changes leave such an object alone and its text forms are empty.
// Certificates and CRLs take their encoded form from toRfc5280().
class a1time
{
public:
    // The current time.
    a1time();
    // A null t gives an object that holds no time.
    a1time(const ASN1_TIME *t);
    a1time(const a1time &other);
    // Takes the other's value as set() does: a no-time source turns a held
    // time into 1970-01-01 00:00:00 UTC.
    a1time &operator=(const a1time &other);
    ~a1time();

    // The GeneralizedTime form of t (an unconverted copy when the library
    // cannot read t); a null t means time 0.
    a1time &set(const ASN1_TIME *t);
    a1time &setTime(time_t t);
    // Now plus the signed number of seconds.
    a1time &setNow(long seconds = 0);
    // Taken only when the library accepts the text as GeneralizedTime.
    a1time &setRawText(const QString &text);
    a1time &setDateTime(int y, int mo, int d, int h, int mi, int s);

    // A new copy, null for no time; the caller frees it.
    ASN1_TIME *get() const;
    // 0 when the text parses as YYYYMMDDHHMMSS, 1 otherwise; gmt tells
    // whether it ends in "Z".
    int getDateTime(int *y, int *mo, int *d, int *h, int *mi, int *s, int *gmt) const;
    int getDate(int *y, int *mo, int *d, int *gmt) const;

    QString toReadable() const;
    QString toRawText() const;
    QString toDateString() const;

    // A new UTCTime, or null when the year lies outside 1950 to 2049; the
    // caller frees it.
    ASN1_UTCTIME *getUTCTime() const;
    ASN1_UTCTIME *toUTCTime() const { return getUTCTime(); }
    // A new time encoded as X.509 wants it: UTCTime for the years 1950 to
    // 2049, GeneralizedTime otherwise; null for no time or an unreadable
    // one. The caller frees it.
    ASN1_TIME *toRfc5280() const;

    // Decodes a DER time of either type from at most size bytes at p and
    // returns p advanced; on failure the object holds no time.
    const unsigned char *d2i(const unsigned char *p, int size);
    // Writes the DER encoding at p and returns p advanced past it.
    unsigned char *i2d(unsigned char *p) const;
    int derSize() const;

    // Chronological order.
    bool operator>(const a1time &other) const;
    bool operator<(const a1time &other) const;
    bool operator==(const a1time &other) const;
    bool operator!=(const a1time &other) const;

private:
    int compare(const a1time &other) const;
    ASN1_TIME *value;
};

#endif
