#ifndef ROZI_FILEKIND_H
#define ROZI_FILEKIND_H

#include <QByteArray>
#include <QString>

// What a file given to the wrong import looks like, told from its PEM
// labels or from the first few DER headers of its outer structure. Nothing
// is decoded but the few numbers of a bare public key (which other
// structures resemble): the look costs the same for a file of three
// thousand certificates as for one, and a file's head suffices. A PEM
// file's labels are read in one pass from block to block.
class fileKind
{
public:
    enum Kind { Unknown, Certificate, Request, Crl, Pkcs7, Pkcs12, PrivateKey, PublicKey };

    // The kind of the file whose bytes (or first bytes) are data. A PEM
    // file holding a key block is a key, whatever else it holds.
    static Kind of(const QByteArray &data);
    // Whether data is no PEM text at all.
    static bool isDer(const QByteArray &data);
    static bool isKey(Kind k) { return k == PrivateKey || k == PublicKey; }
    // The word for a kind, as the refusals use it; empty for Unknown.
    static QString word(Kind k);
    // "'fname' is no <what>", and what it looks like when that is clear;
    // form, when given, says how it is encoded.
    static QString refusal(const QString &fname, const QString &what, Kind k,
                           const QString &form = QString());
};

#endif
