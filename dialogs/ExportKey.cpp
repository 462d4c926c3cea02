/*
 * Keeps the format box, the three check marks and the file name consistent for a key export. The
 * slots store the operator's ticks in the want fields. canEncrypt derives every mark and enabled
 * state from those fields and the format, so the ticks survive a format that overrides them. The
 * applying flag stops the marks' own stateChanged signals from feeding back into the want fields.
 */
#include "ExportKey.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QScopedValueRollback>

#include <openssl/evp.h>

#include "ExportFileName.h"
#include "MessageBox.h"

// Indexed by format row: PEM, DER, and PVK, which exists only for a private RSA key.
static const char *const keySuffix[] = { "pem", "der", "pvk" };

ExportKey::ExportKey(QWidget *parent, const QString &fname, bool onlyPub, int keyType)
    : QDialog(parent), onlyPub(onlyPub), wantPrivate(false), wantPkcs8(false),
      wantEncrypt(false), applying(false)
{
    setupUi(this);
    filename->setText(fname);
    setWindowTitle(MessageBox::programTitle);
    exportFormat->addItem(QStringLiteral("PEM"));
    exportFormat->addItem(QStringLiteral("DER"));
    if (!onlyPub) {
        if (keyType == EVP_PKEY_RSA)
            exportFormat->addItem(QStringLiteral("PVK"));
        wantPrivate = true;
    }
    exportFormat->setCurrentIndex(0);
    // Sets the first marks from the starting format and want fields.
    canEncrypt();
}

void ExportKey::canEncrypt()
{
    if (applying)
        return;
    // Each setChecked below emits stateChanged. With applying set, the handlers return at once,
    // and the rollback clears the flag when this returns.
    QScopedValueRollback<bool> guard(applying, true);

    const QString format = exportFormat->currentText();
    const bool pvk = format == "PVK";
    // PVK is always the private key itself, unencrypted.
    const bool priv = !onlyPub && (pvk || wantPrivate);
    const bool pkcs8 = priv && !pvk && wantPkcs8;
    // A plain DER private key has no encryption.
    const bool canEnc = priv && !pvk && (format != "DER" || pkcs8);

    exportPrivate->setEnabled(!onlyPub && !pvk);
    exportPrivate->setChecked(priv);
    exportPkcs8->setEnabled(priv && !pvk);
    exportPkcs8->setChecked(pkcs8);
    encryptKey->setEnabled(canEnc);
    encryptKey->setChecked(canEnc && wantEncrypt);
}

void ExportKey::on_exportFormat_activated(int row)
{
    if (row >= 0 && row < 3)
        filename->setText(ExportFileName::withSuffix(filename->text(),
                                                     QLatin1String(keySuffix[row])));
    canEncrypt();
}

void ExportKey::on_exportPrivate_stateChanged()
{
    if (applying)
        return;
    wantPrivate = exportPrivate->isChecked();
    // Unticking the private part also drops the PKCS#8 choice, so ticking it again does not bring
    // PKCS#8 back.
    if (!wantPrivate)
        wantPkcs8 = false;
    canEncrypt();
}

void ExportKey::on_exportPkcs8_stateChanged()
{
    if (applying)
        return;
    wantPkcs8 = exportPkcs8->isChecked();
    canEncrypt();
}

void ExportKey::on_encryptKey_stateChanged()
{
    if (applying)
        return;
    wantEncrypt = encryptKey->isChecked();
    canEncrypt();
}

void ExportKey::on_fileBut_clicked()
{
    // A picked name keeps its own suffix (.pk8, for instance). The replace
    // question is the program's own, asked on OK (confirm()).
    const QString name = QFileDialog::getSaveFileName(
        this, QString::fromUtf8("私钥另存为"), ExportFileName::resolved(filename->text()),
        QString::fromUtf8("私钥( *.pem *.der *.pk8 *.pvk );;所有文件( *.* )"), nullptr,
        QFileDialog::DontConfirmOverwrite);
    if (!name.isEmpty())
        filename->setText(QDir::toNativeSeparators(name));
}

void ExportKey::accept()
{
    filename->setText(ExportFileName::resolved(filename->text()));
    if (!target.confirm(this, filename->text(), &agreement))
        return;
    QDialog::accept();
}
