#ifndef ROZI_KDFBUDGET_H
#define ROZI_KDFBUDGET_H

#include <QByteArray>
#include <QList>
#include <QString>

#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "pemBundle.h"

// The work that deriving keys from passwords will cost for one file, read
// from the file's own parameters (iteration counts, scrypt's N, r and p)
// before anything is derived. The library runs whatever count a file names,
// and the program does not answer while it does: a small file naming 2^31
// iterations keeps it busy for minutes. What is weighed is the work done:
// each count as often as it will be derived, once for every password tried
// with it. A file whose derivations add up to more than LIMIT is refused
// instead.
class kdfBudget
{
public:
    // Real files stay far below: OpenSSL writes 2048 iterations for the
    // PKCS#12 MAC, its bags and PKCS#8 keys, the Windows certificate export
    // 2000, Java's keytool 10000, and tools that follow current
    // password-hashing advice 600000 per count (1.8 million for a PKCS#12
    // file's MAC, certificates and key). Ten million leaves room for five
    // such files in one, while a derivation at the limit takes a few
    // seconds, not minutes. Scrypt counts N * r * p, which costs about as
    // much per unit as one PBKDF2 iteration.
    static constexpr qint64 LIMIT = 10000000;

    // Bags inside bags are weighed, and read, to this depth (the library's
    // decoder nests less deeply still).
    static constexpr int MAX_BAG_DEPTH = 64;

    // The cost of a password-based encryption algorithm as a file names it
    // (PKCS#12 and PKCS#5 v1.5 PBE, PBES2 with PBKDF2 or scrypt), derived
    // times times. An algorithm the library cannot derive with costs
    // nothing: it fails before deriving.
    void addAlgorithm(const X509_ALGOR *alg, int times = 1);
    // One iteration count, derived times times; null stands for the
    // default of 1.
    void addCount(const ASN1_INTEGER *count, int times = 1);

    // A PKCS#12 file as far as it shows without a password (safes as
    // PKCS12_unpack_authsafes gives them): its MAC derived macTries times,
    // each encrypted safe once, the first key of the plain safes once when
    // it is shrouded, and, with oneMore, one more derivation of the
    // costliest of all these. The reader takes the first key of the file
    // and decrypts no other, however many follow (a keystore of many
    // entries); when that key lies in encrypted contents, it is weighed
    // with addShroudedKey once they are decrypted.
    void addPkcs12(const PKCS12 *p12, const STACK_OF(PKCS7) *safes, int macTries, bool oneMore);
    // The shrouded key the reader decrypts, found in encrypted contents,
    // derived times times.
    void addShroudedKey(const PKCS12_SAFEBAG *bag, int times);

    // A key file: a DER EncryptedPrivateKeyInfo, or any number of PEM
    // blocks holding one, read with up to the given number of passwords.
    // False when a block hides its PKCS#8 encryption under PEM encryption,
    // so that its count cannot be read beforehand.
    bool addKeyFile(const QByteArray &data, int passwords);
    // Its DER part: a DER EncryptedPrivateKeyInfo at the start of data.
    void addKeyDer(const QByteArray &data, int passwords);
    // One PEM block of such a file, as the walk of its blocks gives it;
    // false as addKeyFile.
    bool addKeyBlock(const pemBundle::Raw &block, int passwords);

    bool exceeded() const { return over; }
    // The derivations weighed so far, in iterations.
    qint64 units() const { return total; }
    // The refusal, for a file of the kind described (e.g. "PKCS#12文件").
    QString refusal(const QString &kind, const QString &fname) const;

private:
    // What one derivation of an algorithm or count costs, and the value
    // shown when that alone is beyond the limit.
    struct Cost {
        qint64 units = 0;
        QString shown;
    };
    static Cost costOf(const X509_ALGOR *alg);
    static Cost costOfCount(const ASN1_INTEGER *count);
    void add(const Cost &cost, int times);
    static Cost costOfShrouded(const PKCS12_SAFEBAG *bag);
    // Looks for the first key among bags, in the reader's order (keyFound
    // once seen); a shrouded one is derived once and kept in costliest
    // when dearer.
    void findKey(const STACK_OF(PKCS12_SAFEBAG) *bags, int depth, Cost *costliest);

    qint64 total = 0;
    bool over = false;
    bool keyFound = false;
    // The one value beyond the limit, as the file states it; empty when
    // only the sum is.
    QString tooLarge;
};

#endif
