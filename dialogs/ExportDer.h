#ifndef ROZI_EXPORTDER_H
#define ROZI_EXPORTDER_H

#include <QDialog>
#include <QString>

#include "ExportTarget.h"
#include "ui_ExportDer.h"

// Where and in which encoding (PEM or DER) a request or a revocation list
// is exported. The opener sets label and image, runs it and, after
// acceptance, reads filename and the row of exportFormat (0 PEM, 1 DER).
// The dialog writes nothing.
class ExportDer : public QDialog, public Ui::ExportDer
{
    Q_OBJECT

public:
    ExportDer(QWidget *parent, const QString &fname, const QString &filter);

    // The item kind's line of the save-file dialog.
    QString filter;

    // The files the export must not write (the open database); the opener
    // sets it before running the dialog.
    void setTarget(const ExportTarget &t) { target = t; }
    // What the operator agreed to write over on OK, for the export's one
    // write to take: it goes with the dialog.
    SafeFile::Agreement takeAgreement() { return std::move(agreement); }

public slots:
    void on_fileBut_clicked();
    void on_exportFormat_activated(int);
    // A relative name is made absolute against the working directory
    // first. A name that cannot be written keeps the dialog open with the
    // reason; an existing file is replaced only when the operator says so.
    void accept() override;

private:
    void applySuffix();

    ExportTarget target;
    SafeFile::Agreement agreement;
};

#endif
