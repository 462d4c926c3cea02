#ifndef ROZI_EXPORTKEY_H
#define ROZI_EXPORTKEY_H

#include <QDialog>
#include <QString>

#include "ExportTarget.h"
#include "ui_ExportKey.h"

// How one key is exported: file name, format ("PEM", "DER", and "PVK" for
// a private RSA key) and whether the private part goes out, as PKCS#8,
// protected by a password. The opener sets image, runs it and, after
// acceptance, reads filename, the text of exportFormat and the three check
// marks. The marks always say exactly what is to be written: "PVK" shows
// the private part ticked and nothing else; "encrypt" is never ticked for a
// form that is written without a password; a public-only key shows nothing
// ticked. The operator's own choices come back when a form allows them
// again. The dialog writes nothing.
class ExportKey : public QDialog, public Ui::ExportKey
{
    Q_OBJECT

public:
    ExportKey(QWidget *parent, const QString &fname, bool onlyPub, int keyType);

    // The key has no private part.
    bool onlyPub;

    // The files the export must not write (the open database); the opener
    // sets it before running the dialog.
    void setTarget(const ExportTarget &t) { target = t; }
    // What the operator agreed to write over on OK, for the export's one
    // write to take: it goes with the dialog.
    SafeFile::Agreement takeAgreement() { return std::move(agreement); }

public slots:
    void on_fileBut_clicked();
    // Sets the check marks and enabled states from the format and the
    // operator's choices.
    void canEncrypt();
    void on_exportFormat_activated(int row);
    void on_exportPrivate_stateChanged();
    void on_exportPkcs8_stateChanged();
    void on_encryptKey_stateChanged();
    // A relative name is made absolute against the working directory
    // first. A name that cannot be written keeps the dialog open with the
    // reason; an existing file is replaced only when the operator says so.
    void accept() override;

private:
    // What the operator ticked, kept while a format hides it.
    bool wantPrivate;
    bool wantPkcs8;
    bool wantEncrypt;
    // Set while canEncrypt() changes the marks itself.
    bool applying;

    ExportTarget target;
    SafeFile::Agreement agreement;
};

#endif
