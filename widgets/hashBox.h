#ifndef ROZI_HASHBOX_H
#define ROZI_HASHBOX_H

#include <QComboBox>
#include <QString>

#include <openssl/evp.h>

// The digest chooser for signing, with a process-wide default digest and a
// mode for DSA keys, which are always signed with SHA-1.
class hashBox : public QComboBox
{
    Q_OBJECT

public:
    explicit hashBox(QWidget *parent = nullptr);

    void setCurrentDefault();
    void setDsaMode(bool on);
    const EVP_MD *currentDigest() const;
    QString currentHashName() const;
    int saveAsDefault();

    // Makes the row named exactly name the default of boxes created later;
    // an unknown name changes nothing. "MD 2" (no longer offered by the
    // library) falls back to "SHA 256".
    static void setDefaultHash(const QString &name);
    static void fillDigestTable();

    struct digestRow {
        const char *name;
        const EVP_MD *md;
    };
    static digestRow digestTable[];
    static int defaultIndex;

private:
    static int rowOf(const QString &name);

    int savedIndex;
    bool dsaMode;
};

#endif
