// The certificate list's export: the dialog, and certificates, chains, PKCS#7
// and PKCS#12 files written from the list.
#include "db_x509.h"

#include <QDir>
#include <QFileInfo>
#include <QMainWindow>

#include "ExportCert.h"
#include "ExportFileName.h"
#include "ExportTarget.h"
#include "MessageBox.h"
#include "ShellBridge.h"
#include "errorEx.h"
#include "pki_key.h"
#include "pki_pkcs12.h"
#include "pki_pkcs7.h"
#include "pki_x509.h"

// ---- export ----------------------------------------------------------------------

void db_x509::store()
{
    // Exports the selected row; with no current certificate nothing opens, and any errorEx raised
    // below ends up in the error dialog at the end.
    pki_x509 *cert = current();
    if (!cert)
        return;
    try {
        pki_key *key = cert->getPrivKey();
        const QString proposed = ShellBridge::workingDir() + QDir::separator() +
                                 cert->getFileSafeName() + ".crt";
        // The last argument tells the dialog whether the certificate's linked key is a private
        // key, so formats that need one can be offered or not.
        ExportCert dlg(mainwin, proposed, key && key->isPrivKey());
        dlg.setTarget(ExportTarget::forDatabase(getDbFile()));
        // With no certificate in the trusted list, the two trusted-only formats are marked empty.
        if (certList(true).isEmpty())
            dlg.setEmptyRows({ fmtPEMTrusted, fmtPKCS7Trusted });
        setBigCertPicture(dlg.image);
        if (dlg.exec() != QDialog::Accepted)
            return;
        const QString fname = ExportFileName::resolved(dlg.filename->text());
        // An empty resolved name is treated as a cancel and nothing is written.
        if (fname.isEmpty())
            return;
        // The target is checked before the working directory moves to the file's folder, so a
        // rejected name leaves the directory unchanged.
        ExportTarget::forDatabase(getDbFile()).check(fname);
        ShellBridge::changeWorkingDir(QFileInfo(fname).absolutePath());
        exportCert(cert, fname, dlg.exportFormat->currentIndex());
    } catch (const errorEx &e) {
        ShellBridge::error(e);
    }
}

void db_x509::exportCert(pki_x509 *cert, const QString &fname, int format)
{
    if (!cert || fname.isEmpty())
        return;
    // Checked again here because this method can also be called without the dialog.
    ExportTarget::forDatabase(getDbFile()).check(fname);
    switch (format) {
    case fmtPEM:
        cert->writeCert(fname, true, false);
        break;
    case fmtPEMChain:
        pki_x509::writeCerts(chainOf(cert), fname);
        break;
    case fmtPEMTrusted:
    case fmtPEMAll:
        writeCertsPem(fname, format == fmtPEMTrusted);
        break;
    case fmtDER:
        cert->writeCert(fname, false, false);
        break;
    case fmtPKCS7:
    case fmtPKCS7Chain:
    case fmtPKCS7Trusted:
    case fmtPKCS7All:
        // The offset turns the four PKCS#7 formats into writePkcs7File's modes 0 to 3, assuming
        // they are declared in order: fmtPKCS7Trusted minus fmtPKCS7 is 2, which exports
        // certList(true).
        writePkcs7File(cert, fname, format - fmtPKCS7);
        break;
    case fmtPKCS12:
    case fmtPKCS12Chain:
        writePkcs12File(cert, fname, format == fmtPKCS12Chain);
        break;
    case fmtPEMCertKey:
    case fmtPEMCertPKCS8: {
        pki_key *key = cert->getPrivKey();
        if (!key || !key->isPrivKey()) {
            MessageBox::warning(mainwin, noKeyText(cert));
            // Returns after the warning, so no file is created.
            return;
        }
        // Key and certificate go into the file in one write, as a secret
        // (0600 from the start): never a key file waiting for its
        // certificate, whose name another user could swap in between.
        key->writeKey(fname, format == fmtPEMCertKey ? pki_key::formatPem : pki_key::formatPkcs8Pem,
                      nullptr, nullptr, cert->fileBytes(fname, true));
        break;
    }
    default:
        break;
    }
}

void db_x509::writeCertsPem(const QString &fname, bool onlyTrusted)
{
    ExportTarget::forDatabase(getDbFile()).check(fname);
    // An empty list writes no file and only shows a message.
    const QList<pki_x509 *> certs = certList(onlyTrusted);
    if (certs.isEmpty()) {
        MessageBox::information(mainwin, "没有可导出的证书，未写入文件：" + fname);
        return;
    }
    pki_x509::writeCerts(certs, fname);
}

void db_x509::writePkcs7File(pki_base *item, const QString &fname, int mode)
{
    ExportTarget::forDatabase(getDbFile()).check(fname);
    pki_x509 *cert = certOf(item);
    QList<pki_x509 *> certs;
    switch (mode) {
    case 0:
        if (cert)
            certs << cert;
        break;
    case 1:
        // chainOf puts the certificate itself first, and a null certificate gives an empty list,
        // which leads to the message below.
        certs = chainOf(cert);
        break;
    case 2:
    case 3:
        certs = certList(mode == 2);
        break;
    default:
        break;
    }
    if (certs.isEmpty()) {
        MessageBox::information(mainwin, "没有可导出的证书，未写入文件：" + fname);
        return;
    }
    // The container gets an empty internal name and holds only the certificates added in the loop.
    pki_pkcs7 p7(QString{});
    for (pki_x509 *c : certs)
        p7.addCert(c);
    p7.writePkcs7(fname, false);
}

void db_x509::writePkcs12File(pki_base *item, const QString &fname, bool chain)
{
    pki_x509 *cert = certOf(item);
    if (!cert)
        return;
    pki_key *key = cert->getPrivKey();
    // The key is checked before the file name, so a missing key is reported even when no name was
    // given.
    if (!key || !key->isPrivKey()) {
        MessageBox::warning(mainwin, noKeyText(cert));
        return;
    }
    if (fname.isEmpty())
        return;
    ExportTarget::forDatabase(getDbFile()).check(fname);
    // ShellBridge::passWrite is handed over as the source of the export password.
    pki_pkcs12 p12(cert->getIntName(), cert, key, ShellBridge::passWrite);
    if (chain) {
        const QList<pki_x509 *> up = chainOf(cert);
        // Index 0 is the certificate itself, already in the container. Example: leaf,
        // intermediate, root gives two CA certificates; a self-signed certificate gives none.
        for (int i = 1; i < up.size(); i++)
            p12.addCaCert(up.at(i));
    }
    // The new password is asked before the file is touched; a cancelled
    // prompt leaves an existing file as it was.
    p12.writePkcs12(QDir::toNativeSeparators(fname));
}
