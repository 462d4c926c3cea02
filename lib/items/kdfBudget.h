#ifndef ROZI_KDFBUDGET_H
#define ROZI_KDFBUDGET_H

#include <QByteArray>
#include <QList>
#include <QString>

#include <openssl/pkcs12.h>
#include <openssl/x509.h>

// The work that deriving keys from passwords will cost for one file, read
// from the file's own parameters (iteration counts, scrypt's N, r and p)
// before anything is derived. The library runs whatever count a file names,
// and the program does not answer while it does: a small file naming 2^31
// iterations keeps it busy for minutes. A file whose counts add up to more
// than LIMIT is refused instead.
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

    // The cost of a password-based encryption algorithm as a file names it
    // (PKCS#12 and PKCS#5 v1.5 PBE, PBES2 with PBKDF2 or scrypt). An
    // algorithm the library cannot derive with costs nothing: it fails
    // before deriving.
    void addAlgorithm(const X509_ALGOR *alg);
    // One iteration count; null stands for the default of 1.
    void addCount(const ASN1_INTEGER *count);

    // A PKCS#12 file as far as it can be read without a password: the MAC,
    // the encrypted contents and the shrouded keys outside them.
    void addPkcs12(PKCS12 *p12);
    // The shrouded keys inside the encrypted contents, which only show
    // once those are decrypted: tried with each of the passwords the file
    // will be read with (null: no password). Their own counts are read by
    // addPkcs12 and must be within the limit before this is called.
    void addPkcs12Sealed(PKCS12 *p12, const QList<const char *> &passwords);

    // A key file: a DER EncryptedPrivateKeyInfo, or any number of PEM
    // blocks holding one. False when a block hides its PKCS#8 encryption
    // under PEM encryption, so that its count cannot be read beforehand.
    bool addKeyFile(const QByteArray &data);

    bool exceeded() const { return over; }
    // The refusal, for a file of the kind described (e.g. "PKCS#12文件").
    QString refusal(const QString &kind, const QString &fname) const;

private:
    void add(qint64 units, const QString &shown);
    void addBags(const STACK_OF(PKCS12_SAFEBAG) *bags, int depth);

    qint64 total = 0;
    bool over = false;
    // The one value beyond the limit, as the file states it; empty when
    // only the sum is.
    QString tooLarge;
};

#endif
