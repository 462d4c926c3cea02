#ifndef ROZI_PKI_KEY_H
#define ROZI_PKI_KEY_H

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "openssl_ptr.h"
#include "pass_info.h"
#include "pki_base.h"

class QPixmap;
class QProgressBar;

// Which password protects the private part of a key.
enum key_pass_mode {
    passDatabase = 0,
    passOwn = 1,
    passEmpty = 2,
};

// One RSA or DSA key. The private part is kept only encrypted (encKey);
// the library object holds the public values, except for the short spans
// in which a key has just been generated or read and is not yet encrypted.
//
// A key read from a record keeps its public part as the record's bytes,
// checked when read, and makes the library object only when something needs
// the key itself (signing, export, the values shown in details, comparing
// encodings that differ): a database of many keys opens without decoding
// them, and what the key list shows comes from the bytes.
class pki_key : public pki_base
{
    Q_OBJECT

public:
    // An empty item of the given type, to be filled from a record or file.
    explicit pki_key(const QString &name = QString(), int type = EVP_PKEY_RSA);
    explicit pki_key(const pki_key *src);
    // Takes ownership of pkey (which may hold private values until the
    // owner encrypts it).
    explicit pki_key(EVP_PKEY *pkey);
    ~pki_key() override;

    // Filled by the shell at start-up: 0 key with private part, 1 public only.
    static QPixmap *icons[2];

    // The database password (NUL-terminated, at most MAX_PASS_LENGTH - 1
    // bytes); the shell's password prompt writes straight into it.
    static char dbPassword[MAX_PASS_LENGTH];
    // Digest of the database password as stored in the setting "pwhash".
    static QString dbPasswordHash;
    // Password of an old database while its dump is being imported.
    static char oldDbPassword[MAX_PASS_LENGTH];

    // Serialisation and display.
    void writeToDir(const QString &dir) override;
    void fromData(const unsigned char *p, const db_header *head) override;
    void fromOldData(const unsigned char *p, int size) override;
    QByteArray toData() override;
    bool compare(const pki_base *other) const override;
    QVariant columnData(int col) const override;
    QVariant getIcon() const override;

    void generate(int bits, int type, QProgressBar *bar);

    // Key files.
    void loadFromFile(const QString &fname);
    // The same, leaving the file's bytes in *bytes for the caller to look
    // at further and to wipe (they may hold a private key in the clear).
    void loadFromFile(const QString &fname, QByteArray *bytes);
    // The same from the file's bytes, read once by the caller (who wipes
    // them: they may hold a private key in the clear).
    void loadFromBytes(const QString &fname, const QByteArray &data);
    // The forms a private key file can take. Only PEM and the two PKCS#8
    // forms carry encryption; PVK and DER are always plain.
    enum fileFormat { formatDer, formatPem, formatPvk, formatPkcs8Der, formatPkcs8Pem };
    // Writes the private key (a public-only key in the DER and PEM forms
    // writes its public key) encrypted with enc under the password cb
    // obtains. A cipher the form cannot carry, or a cipher without cb, is
    // refused before anything is asked or written. Created 0600.
    // behind is written after the key into the same file, in the same one
    // write (a certificate beside its key): the file is never there with
    // less than all of it, nor under any other mode.
    // agreed: what the operator agreed to write over, for this write.
    void writeKey(const QString &fname, fileFormat format, const EVP_CIPHER *enc = nullptr,
                  pem_password_cb *cb = nullptr, const QByteArray &behind = QByteArray(),
                  SafeFile::Agreement agreed = SafeFile::Agreement());
    // The same for the traditional form (pem: PEM, else DER) and PKCS#8.
    void writeKey(const QString &fname, const EVP_CIPHER *enc, pem_password_cb *cb, bool pem,
                  SafeFile::Agreement agreed = SafeFile::Agreement());
    void writePkcs8(const QString &fname, const EVP_CIPHER *enc, pem_password_cb *cb, bool pem,
                    SafeFile::Agreement agreed = SafeFile::Agreement());
    void writePublicKey(const QString &fname, bool pem, SafeFile::Agreement agreed = SafeFile::Agreement());

    // Private-key encryption.
    void encryptKey();
    void encryptWithEmptyPass();
    // The private key (a copy of the public key for a public-only item) as
    // a new object for one use.
    EvpPkeyPtr decryptKey() const;
    void setPassMode(int mode);
    void convertOldKey(const unsigned char *p, int size);
    int getOwnPass() const { return ownPass; }

    // Accessors.
    int getKeyType() const { return keyType; }
    QString getTypeString() const;
    QString getIntNameWithType() const;
    static QString removeTypeFromIntName(const QString &name);
    bool isPubKey() const { return encKey.isEmpty(); }
    bool isPrivKey() const { return !encKey.isEmpty(); }
    bool hasKeyValues() const { return key || !pubDer.isEmpty(); }
    // Whether the library object is made yet (a key read from a record
    // makes it on first need).
    bool isDecoded() const { return bool(key); }
    // The library object (public values), made now if need be; null for an
    // empty item.
    EVP_PKEY *getPublicKey() const { return publicKey(); }
    // The public key as SubjectPublicKeyInfo DER (algorithm with its
    // parameters, and the key's bits), computed once; empty for an empty
    // item. Two keys with equal encodings are the same key.
    QByteArray publicKeyInfo() const;
    // The subjectPublicKey bits of the public part (see x509Light::keyBits);
    // empty for an empty item.
    QByteArray publicKeyBits() const;
    QString getLengthText() const;
    QString getModulus() const;
    QString getPubExponent() const;
    QString getSubprime() const;
    QString getDsaPubKey() const;
    // The digest a signature with this key falls back to when the operator
    // chose none; null for a type the system does not handle.
    const EVP_MD *getDefaultDigest() const;
    QByteArray getEncKey() const { return encKey; }

    void incUseCount() { useCount++; }
    void decUseCount() { useCount--; }
    int getUseCount() const { return useCount; }

    static QString bignumToHex(const BIGNUM *bn);
    // RSA and DSA are the only key types the system handles.
    static bool isSupportedType(int type);

    // Passwords.
    static QString passwordDigest(const char *pass, unsigned char *md = nullptr,
                                  int *len = nullptr);
    static bool dbPasswordValid();
    static int dbPasswordCallback(char *buf, int size, int rwflag, void *userdata);
    // The database password is asked for and held by DbPasswordOwner.
    static void setOldDbPassword(const char *pass);
    static void clearDbPassword();
    static void clearOldDbPassword();

private:
    void initKey(int type);
    void takeKey(EVP_PKEY *pkey);
    // The library object, made from pubDer on first need; null when there
    // is none or the bytes do not decode.
    EVP_PKEY *publicKey() const;
    QString bnParamHex(const char *param, int wantType, const char *absent) const;
    void readBody(db_reader &body, bool legacy);
    // The password of the current mode into buf (size bytes, NUL-terminated).
    void modePassword(char *buf, int size, bool forEncryption) const;
    // The file forms, in memory; a private one in memory wiped on release.
    BioPtr privateFile(const QString &fname, fileFormat format, const EVP_CIPHER *enc,
                       pem_password_cb *cb) const;
    BioPtr publicFile(const QString &fname, bool pem) const;

    int ownPass;
    // Null while a key read from a record is held as pubDer only.
    mutable EvpPkeyPtr key;
    // The public part in the record's form (i2d_PublicKey), as read; empty
    // unless the key came from a record in the canonical form.
    QByteArray pubDer;
    // publicKeyInfo(), once computed; dropped whenever the key changes.
    mutable QByteArray spki;
    int keyType;
    QByteArray encKey;
    int useCount;
};

#endif
