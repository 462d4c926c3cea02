#ifndef ROZI_V3EXT_H
#define ROZI_V3EXT_H

#include <QDialog>
#include <QString>
#include <QStringList>

#include <openssl/x509v3.h>

#include "ui_v3ext.h"

class QLineEdit;

// Editor of one extension text of the wizard (alternative names, CRL
// distribution points, access locations) as a table of type:content
// entries. It writes the field only on "应用(&A)" and only with a text the
// library accepts.
class v3ext : public QDialog, public Ui::v3ext
{
    Q_OBJECT

public:
    explicit v3ext(QWidget *parent = nullptr);
    ~v3ext() override;

    // Loads field's text; false (and nothing loaded) when the text has an
    // item the table cannot hold, such as a comma inside a content, so
    // nothing of it would be lost silently. The certificates are not owned
    // and must outlive the dialog.
    bool setTarget(QLineEdit *field, const QStringList &types, int nid, X509 *issuer,
                   X509 *subject);
    // The access method that each location of an authority information
    // access is checked with ("OCSP" unless set).
    void setAccessMethod(const QString &method) { accessMethod = method; }
    // False when some item holds no ":" (a leading "critical" sets the
    // check box instead; for authority information access, which has no
    // such box, it is refused too).
    bool addEntries(const QString &text);
    bool addEntryRow(const QString &entry);
    // The rows as the library reads them: "critical," when ticked, then
    // type:content items joined by ",".
    QString entriesText() const;
    // The text handed to the library for checking.
    QString checkedText() const;
    // Builds the extension and reports; true when the library took it.
    bool checkEntries(bool showOk);

private slots:
    void on_delEntry_clicked();
    void on_addEntry_clicked();
    void on_apply_clicked();
    void on_validate_clicked();

private:
    QLineEdit *target;
    int nid;
    X509V3_CTX extCtx;
    QString accessMethod;
};

#endif
