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

    // What one look at a file finds: its kind, and what a page needs to
    // skip readers that cannot find its own kind, or to say why it refuses
    // the file.
    struct Look {
        Kind kind = Unknown;
        // No PEM text at all.
        bool der = true;
        // Every kind a PEM block names, bit (1 << kind) each.
        unsigned blocks = 0;
        // The label of the first PEM block.
        QByteArray firstLabel;
        // The first PEM block that names a key: its number (counted from
        // 1; 0 when there is none) and its label.
        int firstKeyBlock = 0;
        QByteArray firstKeyLabel;
        // Whether a block is labelled "ENCRYPTED PRIVATE KEY": the only
        // label under which the library's PEM key readers derive a key
        // from a password by a count the file names.
        bool encryptedPkcs8 = false;
        // A bare SEQUENCE of two or four INTEGERs whose values cannot be a
        // key's: what it is and why not ("2个整数的序列，其数值不能构成RSA
        // 公钥：..."); empty for anything else.
        QString valueFlaw;
        // Whether a PEM block names kind k.
        bool holds(Kind k) const { return blocks & (1u << k); }
    };

    // The look at the file whose bytes (or first bytes) are data. A PEM
    // file holding a key block is a key, whatever else it holds; its
    // labels are read in one pass, and a label is taken as far as the
    // library takes it (to a NUL), so every block the library's readers
    // could read under a label is seen under it.
    static Look look(const QByteArray &data);
    static Kind of(const QByteArray &data) { return look(data).kind; }
    // Whether a PEM block of data names kind k; nothing of a DER file is
    // decoded for it.
    static bool holdsBlock(const QByteArray &data, Kind k) { return !isDer(data) && look(data).holds(k); }
    // Whether data is no PEM text at all.
    static bool isDer(const QByteArray &data);
    static bool isKey(Kind k) { return k == PrivateKey || k == PublicKey; }
    // The word for a kind, as the refusals use it; empty for Unknown.
    static QString word(Kind k);
    // "'fname' is no <what>", and what it looks like when that is clear;
    // form, when given, says how it is encoded.
    static QString refusal(const QString &fname, const QString &what, Kind k,
                           const QString &form = QString());

    // The outer DER element of a key file, told from its header and the
    // headers of its top-level elements only, before any of the library's
    // decoders runs on it: their readers copy and walk whatever length a
    // header claims, and descend through any nesting of indefinite
    // lengths, decoder after decoder.
    struct KeyOuter {
        // The bytes of the outer element, which is all the DER key readers
        // read; 0 when no DER key can start the file.
        qsizetype length = 0;
        // Why the outer element, a SEQUENCE, cannot be a key's ("其外层…");
        // empty when it can, or when the file starts with no SEQUENCE.
        QString flaw;
    };
    // Every DER form of a key (traditional, PKCS#8 plain and encrypted,
    // SubjectPublicKeyInfo, the bare public values) is a SEQUENCE of
    // definite length, within the file, of at most ten elements: an
    // INTEGER first, or an algorithm and its OCTET or BIT STRING.
    static KeyOuter keyOuter(const QByteArray &data);
};

#endif
