/*
 * Offers the export formats from formatRows and keeps the file name's suffix in step with the
 * chosen row. On OK it resolves the name, turns away rows listed as empty, and lets the
 * ExportTarget refuse or confirm the file before accepting.
 */
#include "ExportCert.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>

#include "ExportFileName.h"
#include "MessageBox.h"

namespace {

// One format row: its text in the box and the suffix it gives the file name.
struct formatRow {
    const char *text;
    const char *suffix;
};

// Row order is the order of certExportFormat.
const formatRow formatRows[] = {
    { "PEM", "crt" },
    { "PEM及其信任链", "crt" },
    { "PEM所有信任的证书", "crt" },
    { "PEM所有证书", "crt" },
    { "DER", "cer" },
    { "PKCS #7", "p7b" },
    { "PKCS #7及其信任链", "p7b" },
    { "PKCS #7所有信任的证书", "p7b" },
    { "PKCS #7所有证书", "p7b" },
    { "PKCS #12", "p12" },
    { "PKCS #12及其信任链", "p12" },
    { "PEM证书及私钥", "pem" },
    { "PEM证书及PKCS8私钥", "pem" },
};

const int rowCount = int(sizeof formatRows / sizeof formatRows[0]);

} // namespace

ExportCert::ExportCert(QWidget *parent, const QString &fname, bool withKey)
    : QDialog(parent)
{
    setupUi(this);
    filename->setText(fname);
    setWindowTitle(MessageBox::programTitle);
    // Without a key the box stops before fmtPKCS12. It holds the first nine rows, PEM through the
    // last PKCS #7 row, so row numbers still match certExportFormat.
    const int rows = withKey ? rowCount : int(fmtPKCS12);
    for (int i = 0; i < rows; i++)
        exportFormat->addItem(QString::fromUtf8(formatRows[i].text));
    exportFormat->setCurrentIndex(fmtPEM);
}

QString ExportCert::suffixOf(int row)
{
    if (row < 0 || row >= rowCount)
        return QString();
    return QString::fromLatin1(formatRows[row].suffix);
}

void ExportCert::applySuffix()
{
    filename->setText(
        ExportFileName::withSuffix(filename->text(), suffixOf(exportFormat->currentIndex())));
}

void ExportCert::on_exportFormat_activated(int)
{
    applySuffix();
}

void ExportCert::on_fileBut_clicked()
{
    // The replace question is the program's own, asked on OK (confirm()):
    // it notes what stands at the name as it asks, and the suffix of the
    // row may still turn the picked name into another file.
    const QString picked = QFileDialog::getSaveFileName(
        this, QString::fromUtf8("证书另存为"), ExportFileName::resolved(filename->text()),
        QString::fromUtf8("X509证书( *.cer *.crt *.p12 );;所有文件( *.* )"), nullptr,
        QFileDialog::DontConfirmOverwrite);
    if (!picked.isEmpty())
        filename->setText(QDir::toNativeSeparators(picked));
    // Runs even when the picker was cancelled, so the current name still gets the row's suffix.
    applySuffix();
}

void ExportCert::accept()
{
    filename->setText(ExportFileName::resolved(filename->text()));
    // The check comes after resolving, so the message shows the full path. It ends with rejection
    // rather than acceptance.
    if (emptyRows.contains(exportFormat->currentIndex())) {
        MessageBox::information(this, QString::fromUtf8("没有可导出的证书，未写入文件：") + filename->text());
        QDialog::reject();
        return;
    }
    if (!target.confirm(this, filename->text(), &agreement))
        return;
    QDialog::accept();
}
