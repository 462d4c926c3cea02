#ifndef ROZI_X509NAME_H
#define ROZI_X509NAME_H

#include <QString>
#include <QStringList>

#include <openssl/x509.h>

// An X.509 distinguished name (subjects and issuers), copied deeply.
// Entries are indexed from 0 in the order of encoding.
class x509name
{
public:
    x509name();
    // A null n gives an empty name.
    x509name(const X509_NAME *n);
    x509name(const x509name &other);
    x509name &operator=(const x509name &other);
    ~x509name();

    void set(const X509_NAME *n);
    // A new copy; the caller frees it.
    X509_NAME *get() const;

    // The name as X509_NAME_print_ex prints it with these flags, read as UTF-8.
    QString oneLine(unsigned long flags) const;
    int entryCount() const;
    // NID of entry i; NID_undef for an index that names no entry.
    int nidAt(int i) const;
    // The value of entry i; empty for an index that names no entry.
    QString getEntry(int i) const;
    // The string type of entry i (e.g. UTF8STRING); an index out of range
    // means the last entry; "非法" when there is no entry.
    QString getEntryTypeName(int i) const;
    QString getEntryByNid(int nid) const;
    // Short name, long name, value and string type of entry i.
    QStringList entryList(int i) const;
    // Appends an entry as a set of its own; the library chooses the string
    // type. An empty value adds nothing; a value the library refuses throws
    // errorEx (origin "x509name") and leaves the name unchanged.
    void addEntryByNid(int nid, const QString &value);
    void delEntry(int i);
    // NID of a short name, long name or dotted identifier; 0 when unknown.
    static int nidFromText(const QString &text);

    bool operator==(const x509name &other) const;

    // Decodes a DER name from at most size bytes at p; on success replaces
    // the name and returns p advanced, on failure keeps it and returns p
    // (the library's error queue holds the reason).
    const unsigned char *d2i(const unsigned char *p, int size);
    // Writes the DER encoding at p and returns p advanced past it.
    unsigned char *i2d(unsigned char *p) const;
    int derSize() const;

private:
    const X509_NAME_ENTRY *entryAt(int i) const;
    X509_NAME *value;
};

#endif
