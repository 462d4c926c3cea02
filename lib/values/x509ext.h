#ifndef ROZI_X509EXT_H
#define ROZI_X509EXT_H

#include <QString>
#include <QStringList>

#include <openssl/x509v3.h>

// One X.509 v3 extension, copied deeply. The empty extension (no object,
// empty value) stands for "no extension": builders return it for a blank
// field or a refused text, and every consumer skips it.
class x509ext
{
public:
    x509ext();
    // A null e gives the empty extension.
    x509ext(const X509_EXTENSION *e);
    x509ext(const x509ext &other);
    x509ext &operator=(const x509ext &other);
    ~x509ext();

    void set(const X509_EXTENSION *e);
    // Builds the extension from configuration text such as "critical,CA:TRUE"
    // in ctx (issuer, subject, request; a null ctx is an empty one), as a
    // configuration file without sections would. An empty or refused text
    // gives the empty extension; the library's error queue keeps the
    // reason for the caller.
    x509ext &create(int nid, const QString &value, X509V3_CTX *ctx = nullptr);

    int getNid() const;
    bool isCritical() const;
    bool isValid() const;
    // The value decoded into the library's structure for this extension,
    // null when it has no decoder or the value does not decode. The caller
    // frees it with that structure's free function.
    void *d2i() const;
    // " <font ...>name</font>": the long name in green, or the dotted
    // identifier in blue for an object the library does not know.
    QString getObjectHtml() const;
    // The value as the library prints it (a parsed ASN.1 dump for unknown
    // extensions); empty when it cannot print it. Plain text.
    QString getValueText() const;
    // Name, critical mark and escaped value text as one HTML block.
    QString getHtml() const;
    // A new copy; the caller frees it.
    X509_EXTENSION *get() const;

    // The IA5String values (mail addresses, DNS names and URIs among the
    // names, the Netscape texts) that hold bytes outside ASCII, each as the
    // configuration syntax writes it ("DNS:..." for a name).
    QStringList nonAsciiIA5() const;
    // Whether the value is a sequence that a second extension of the same
    // kind can add items to: alternative names, extended key usage, CRL
    // distribution points, authority information access.
    bool isList() const;
    // Whether both carry the same object.
    bool sameKind(const x509ext &other) const;
    // Whether both carry the same object, criticality and value.
    bool sameAs(const x509ext &other) const;
    // A list extension of the same kind holding this one's items and then
    // those of other it lacks, each once; critical when either is.
    x509ext mergedWith(const x509ext &other) const;

private:
    X509_EXTENSION *value;
};

#endif
