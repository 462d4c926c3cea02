#include "CertDetail.h"

#include <openssl/evp.h>

#include <memory>

#include "MessageBox.h"
#include "errorEx.h"
#include "loadPixmap.h"
#include "pki_key.h"
#include "pki_x509.h"
#include "x509extList.h"

namespace {

const int extensionsTab = 3;

} // namespace

CertDetail::CertDetail(QWidget *parent)
    : QDialog(parent)
{
    setupUi(this);
    setWindowTitle(QString::fromUtf8("证书明细"));
    std::unique_ptr<QPixmap> picture(loadPixmap("bigcert.png"));
    image->setPixmap(*picture);
    descr->setReadOnly(true);
}

void CertDetail::setCert(pki_x509 *cert)
{
    // Errors left queued by earlier work are not this certificate's.
    pki_base::clearOpensslErrors();
    try {
        descr->setText(cert->getIntName());

        pki_key *key = cert->getPrivKey();
        if (key && key->isPrivKey()) {
            privKey->setText(key->getIntName());
            privKey->setGreenText();
        } else {
            privKey->setText(QString::fromUtf8("无效"));
            privKey->setDisabled(true);
            privKey->clearToolTip();
        }

        const pki_x509 *signer = cert->getSigner();
        if (!signer) {
            signCert->setText(QString::fromUtf8("签署者未知"));
            signCert->setDisabled(true);
            signCert->clearToolTip();
        } else if (signer == cert) {
            signCert->setText(QString::fromUtf8("自签署"));
            signCert->setGreenText();
            signCert->clearToolTip();
            // "自签署" names no item: a double click must not go looking for
            // a certificate that happens to bear that name.
            signCert->blockSignals(true);
        } else {
            signCert->setText(signer->getIntName());
            signCert->setGreenText();
        }

        trustState->clearToolTip();
        // Computed now: a setting changed above this certificate since the
        // list last computed it counts at once.
        if (cert->calcEffTrust() != trustNone) {
            trustState->setText(QString::fromUtf8("信任"));
            trustState->setGreenText();
        } else {
            trustState->setText(QString::fromUtf8("不信任"));
            trustState->setRedText();
        }

        serialNr->setText(cert->getSerial().toHex());

        subject->setX509name(cert->getSubject());
        issuer->setX509name(cert->getIssuer());

        notBefore->setText(cert->getNotBefore().toReadable());
        notAfter->setText(cert->getNotAfter().toReadable());

        dateValid->clearToolTip();
        if (cert->isRevoked()) {
            dateValid->setText(QString::fromUtf8("吊销：") +
                               cert->getRevocationDate().toReadable());
            dateValid->setRedText();
        } else if (cert->checkValidity() != 0) {
            dateValid->setText(QString::fromUtf8("失效"));
            dateValid->setRedText();
        } else {
            dateValid->setText(QString::fromUtf8("有效"));
            dateValid->setGreenText();
        }

        fpMD5->setText(cert->fingerprint(EVP_md5()));
        fpSHA1->setText(cert->fingerprint(EVP_sha1()));

        // The extension texts come escaped from x509ext::getHtml: whatever
        // markup a certificate carries is shown, never rendered.
        const x509extList exts = cert->getExtensions();
        if (exts.isEmpty())
            tabwidget->removeTab(extensionsTab);
        else
            v3extensions->setHtml(exts.getHtml(QStringLiteral("<br>")));

        sigAlgo->setText(cert->getSigAlgName());

        cert->checkOpensslError();
    } catch (errorEx &e) {
        MessageBox::warning(this, e.getString());
    }
}
