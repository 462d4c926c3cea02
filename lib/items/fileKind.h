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
        // Where its BEGIN line starts; -1 when there is none.
        qsizetype firstKeyAt = -1;
        // The first PEM block that names a private key, the same way: a
        // file that holds one gives its private key or nothing, never a
        // public key in its place.
        int firstPrivateKeyBlock = 0;
        QByteArray firstPrivateKeyLabel;
        qsizetype firstPrivateKeyAt = -1;
        // Whether a block is labelled "ENCRYPTED PRIVATE KEY": the only
        // label under which the library's PEM key readers derive a key
        // from a password by a count the file names.
        bool encryptedPkcs8 = false;
        // The first block whose label names a key and whose text is longer
        // than any key's PEM text can be (MAX_KEY_PEM_TEXT): where its
        // BEGIN line starts (-1 when there is none), its number and its
        // length. The library's key readers decode a block whole, and a
        // huge element costs them minutes: no reader may reach it.
        qsizetype oversizedKeyAt = -1;
        int oversizedKeyBlock = 0;
        qsizetype oversizedKeyLength = 0;
        QByteArray oversizedKeyLabel;
        // A bare SEQUENCE of two or four INTEGERs whose values cannot be a
        // key's: what it is and why not ("2个整数的序列，其数值不能构成RSA
        // 公钥：..."); empty for anything else.
        QString valueFlaw;
        // Whether a PEM block names kind k.
        bool holds(Kind k) const { return blocks & (1u << k); }
    };

    // The largest encoding of a key, and of the text of a PEM block that
    // holds one. The largest key the library works with, RSA of 16,384
    // bits, takes about 9.3 kB as a traditional private key and a little
    // more as encrypted PKCS#8; 32 KiB leaves more than three times that,
    // room for a key of 50,000 bits the library would still decode. The
    // library's key decoders cost superlinearly in the size of one element
    // (a 32 MiB OCTET STRING inside a key-shaped SEQUENCE: seconds to
    // minutes), and at this size a few milliseconds. A block's text is
    // base64 in lines, 4/3 of its DER and more: twice the bound holds the
    // text of every key within it, and its DER stays within 48 KiB.
    static constexpr qsizetype MAX_KEY_BYTES = 32 * 1024;
    static constexpr qsizetype MAX_KEY_PEM_TEXT = 2 * MAX_KEY_BYTES;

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
    // INTEGER first, or an algorithm and its OCTET or BIT STRING; and it is
    // no longer than MAX_KEY_BYTES, so no element inside it is either.
    static KeyOuter keyOuter(const QByteArray &data);
};

#endif
