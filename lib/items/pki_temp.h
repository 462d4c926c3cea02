#ifndef ROZI_PKI_TEMP_H
#define ROZI_PKI_TEMP_H

#include <QByteArray>
#include <QString>

#include "pki_base.h"
#include "x509name.h"

class QPixmap;
class db_reader;

// A certificate template: a named set of defaults for the certificate and
// request wizard. It never builds an extension itself; the wizard copies the
// public fields into its form and back.
class pki_temp : public pki_base
{
    Q_OBJECT

public:
    explicit pki_temp(const QString &name = QString());
    // A copy under the same name; the free label is not copied.
    explicit pki_temp(const pki_temp *other);
    ~pki_temp() override;

    void writeToDir(const QString &dir) override;
    void fromData(const unsigned char *p, const db_header *head) override;
    // Bodies of versions 1 to 3 (old template files and the old dump).
    void fromOldData(const unsigned char *p, int size) override;
    QByteArray toData() override;
    bool compare(const pki_base *other) const override;
    QVariant columnData(int col) const override;
    QVariant getIcon() const override;

    // A version 2 body, as the record and the template file carry it.
    void parseBody(const unsigned char *p, int size);
    int bodySize() const;

    void writeTemplate(const QString &fname, SafeFile::Agreement agreed = SafeFile::Agreement());
    // The file form: length and version words, then the body.
    QByteArray fileBytes(const QString &fname);
    void loadFromFile(const QString &fname);

    // The template file header stores the body length in a form that
    // cannot exceed this.
    enum { MAX_FILE_BODY = 65535 };

    static QPixmap *icon;

    x509name xname;
    QString subAltName;
    QString issAltName;
    QString crlDist;
    QString authInfAcc;
    QString reservedText;
    QString nsComment;
    QString nsBaseUrl;
    QString nsRevocationUrl;
    QString nsCARevocationUrl;
    QString nsRenewalUrl;
    QString nsCaPolicyUrl;
    QString nsSslServerName;
    QString typeLabel;
    bool bcCritical;
    bool kuCritical;
    bool ekuCritical;
    bool subKey;
    bool authKey;
    bool validMidnight;
    // Bit i stands for row i of the wizard's list: client, server, email,
    // objsign, sslCA, emailCA, objCA.
    int nsCertType;
    int pathLen;
    // Bit 0 is digitalSignature, in the order of the key usage extension.
    int keyUsage;
    // Bit i stands for the i-th known object of "eku.txt", so the file's
    // order gives the stored bits their meaning.
    int extKeyUsage;
    int caType;
    int validNumber;
    int validRange;

private:
    void setDefaults();
    void readName(db_reader &r);
    void parseFile(const QByteArray &data, const QString &fname);
    // A file that did not read: what it holds, when the look at it knows,
    // else the reader's own error.
    [[noreturn]] void refuseUnread(const QByteArray &data, const QString &fname, const errorEx &asStored) const;
};

#endif
