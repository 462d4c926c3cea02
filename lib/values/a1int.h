#ifndef ROZI_A1INT_H
#define ROZI_A1INT_H

#include <QString>

#include <openssl/asn1.h>

// An ASN.1 INTEGER (serial numbers, versions, a CA's next serial), copied
// deeply. The integer without content octets is the "empty" one: it counts
// as 0 but prints as "--", so an unset serial is visible as such.
class a1int
{
public:
    a1int();
    a1int(long v);
    // Spares callers the ambiguity of a1int(0) between long and pointer.
    a1int(int v) : a1int(long(v)) {}
    a1int(const ASN1_INTEGER *i);
    a1int(const a1int &other);
    a1int &operator=(const a1int &other);
    ~a1int();

    a1int &set(const ASN1_INTEGER *i);
    a1int &setLong(long v);
    // Both parse an optional minus sign and digits up to the first other
    // character; a text without any digit throws errorEx (origin "a1int").
    a1int &setHex(const QString &text);
    a1int &setDec(const QString &text);
    // The unsigned big-endian number in the len bytes at p.
    a1int &setRaw(const unsigned char *p, int len);

    QString toHex() const;
    QString toDec() const;
    // A new copy; the caller frees it.
    ASN1_INTEGER *get() const;
    // The integer held, for reading in place; valid while this object is.
    const ASN1_INTEGER *get0() const { return value; }
    // The value as a long, -1 when it does not fit.
    long getLong() const;

    a1int &operator++();
    a1int operator++(int);

    bool operator>(const a1int &other) const;
    bool operator<(const a1int &other) const;
    bool operator==(const a1int &other) const;
    bool operator!=(const a1int &other) const;

    // Writes the DER encoding at p and returns p advanced past it.
    unsigned char *i2d(unsigned char *p) const;
    int derSize() const;

private:
    [[noreturn]] static void throwOpensslError();
    int compare(const a1int &other) const;
    ASN1_INTEGER *value;
};

#endif
