#ifndef ROZI_EXPORTCERT_H
#define ROZI_EXPORTCERT_H

#include <QDialog>
#include <QList>
#include <QString>

#include "ExportTarget.h"
#include "ui_ExportCert.h"

// The rows of the format box. Rows from fmtPKCS12 on need the certificate's
// private key and are offered only when it is at hand.
enum certExportFormat {
    fmtPEM,
    fmtPEMChain,
    fmtPEMTrusted,
    fmtPEMAll,
    fmtDER,
    fmtPKCS7,
    fmtPKCS7Chain,
    fmtPKCS7Trusted,
    fmtPKCS7All,
    fmtPKCS12,
    fmtPKCS12Chain,
    fmtPEMCertKey,
    fmtPEMCertPKCS8,
};

// Where and in which format one certificate goes. It writes nothing: the
// caller reads filename and the current row of exportFormat after
// acceptance. The file name's suffix follows the chosen format.
class ExportCert : public QDialog, public Ui::ExportCert
{
    Q_OBJECT

public:
    ExportCert(QWidget *parent, const QString &fname, bool withKey);

    // The file suffix (without the dot) of a format row; empty for a row
    // that does not exist.
    static QString suffixOf(int row);

    // The files the export must not write (the open database); the opener
    // sets it before running the dialog.
    void setTarget(const ExportTarget &t) { target = t; }
    // What the operator agreed to write over on OK, for the export's one
    // write to take: it goes with the dialog.
    SafeFile::Agreement takeAgreement() { return std::move(agreement); }

    // Format rows that would write no certificate (every trusted one, when
    // none is trusted): OK on them says so, asks nothing and ends the
    // export.
    void setEmptyRows(const QList<int> &rows) { emptyRows = rows; }

public slots:
    void on_fileBut_clicked();
    void on_exportFormat_activated(int);
    // A relative name is made absolute against the working directory, so
    // the file lands where the operator has been working and not wherever
    // the process happened to start. A name that cannot be written keeps
    // the dialog open with the reason; an existing file is replaced only
    // when the operator says so.
    void accept() override;

private:
    void applySuffix();

    ExportTarget target;
    SafeFile::Agreement agreement;
    QList<int> emptyRows;
};

#endif
