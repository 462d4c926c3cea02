#ifndef ROZI_HASHBOX_H
#define ROZI_HASHBOX_H

#include <QComboBox>
#include <QString>

#include <openssl/evp.h>

// The digest chooser for signing, with a process-wide default digest and a
// mode for DSA keys, in which only the digests the library can sign DSA
// with are offered.
class hashBox : public QComboBox
{
    Q_OBJECT

public:
    explicit hashBox(QWidget *parent = nullptr);

    void setCurrentDefault();
    void setDsaMode(bool on);
    bool isDsaMode() const { return dsaMode; }
    const EVP_MD *currentDigest() const;
    QString currentHashName() const;
    int saveAsDefault();

    // Makes the row named exactly name the default of boxes created later;
    // an unknown name changes nothing. "MD 2" (no longer offered by the
    // library) falls back to "SHA 256".
    static void setDefaultHash(const QString &name);
    static void fillDigestTable();
    // Whether the library has a signature algorithm for a DSA key with the
    // digest of that table row: one it can verify, not only make.
    static bool signsDsa(int row);
    // The digest a new signature gets without a box to choose from: the
    // default, or for a DSA key the default when DSA signs with it and
    // SHA-256 otherwise.
    static const EVP_MD *defaultDigest(bool dsaKey);

    struct digestRow {
        const char *name;
        const EVP_MD *md;
    };
    static digestRow digestTable[];
    static int defaultIndex;

private:
    static int rowOf(const QString &name);
    static int defaultRow(bool dsaKey);
    // The table row shown at a box index, and the box index of a row (-1
    // when the row is not offered now).
    int rowAt(int index) const;
    int indexOfRow(int row) const;
    // Offers every row, or in DSA mode only those DSA can sign with.
    void fillRows();

    int savedIndex;
    // The row DSA mode chose when it went on: leaving it gives back the
    // earlier choice unless the operator picked another digest meanwhile.
    int dsaPicked;
    bool dsaMode;
};

#endif
