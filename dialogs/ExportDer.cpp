/*
 * Lets the operator pick a PEM or DER file for an export. The name's suffix is kept in step with
 * the encoding row, and the name is checked through the ExportTarget on OK.
 */
#include "ExportDer.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>

#include "ExportFileName.h"
#include "MessageBox.h"

static const char *const derSuffix[] = { "pem", "der" };

ExportDer::ExportDer(QWidget *parent, const QString &fname, const QString &filter)
    : QDialog(parent)
{
    setupUi(this);
    filename->setText(fname);
    setWindowTitle(MessageBox::programTitle);
    exportFormat->addItem(QStringLiteral("PEM"));
    exportFormat->addItem(QStringLiteral("DER"));
    exportFormat->setCurrentIndex(0);
    this->filter = filter;
}

void ExportDer::applySuffix()
{
    const int row = exportFormat->currentIndex();
    // Only rows 0 and 1 have a suffix in derSuffix. Any other index, such as -1 for an empty box,
    // leaves the name alone.
    if (row < 0 || row > 1)
        return;
    filename->setText(ExportFileName::withSuffix(filename->text(),
                                                 QLatin1String(derSuffix[row])));
}

void ExportDer::on_exportFormat_activated(int)
{
    applySuffix();
}

void ExportDer::on_fileBut_clicked()
{
    // The replace question is the program's own, asked on OK (confirm()).
    const QString name = QFileDialog::getSaveFileName(
        this, QString(), ExportFileName::resolved(filename->text()),
        filter + QString::fromUtf8(";;所有文件( *.* )"), nullptr, QFileDialog::DontConfirmOverwrite);
    if (!name.isEmpty())
        filename->setText(QDir::toNativeSeparators(name));
    applySuffix();
}

void ExportDer::accept()
{
    filename->setText(ExportFileName::resolved(filename->text()));
    // On a refusal or a declined replacement the dialog stays open. agreement is filled only when
    // the write may go ahead.
    if (!target.confirm(this, filename->text(), &agreement))
        return;
    QDialog::accept();
}
