/*
 * Fills a read-only view of one revocation list. setCertLookup has to come before setCrl. setCrl
 * reads the issuer, checks the signature with the issuer's public key, copies the dates, version,
 * issuer name and extensions, and adds one row per revoked entry to certList. Each row is named
 * through the lookup when one is set.
 */
#include "CrlDetail.h"

#include <memory>

#include <QStringList>
#include <QTreeWidgetItem>

#include "MessageBox.h"
#include "a1int.h"
#include "a1time.h"
#include "loadPixmap.h"
#include "pki_crl.h"
#include "pki_key.h"
#include "pki_x509.h"
#include "x509rev.h"

CrlDetail::CrlDetail(QWidget *parent)
    : QDialog(parent)
{
    setupUi(this);
    setWindowTitle(QString::fromUtf8("吊销列表明细"));
    // Clearing first removes any items the form put there, so the list holds only the rows that
    // setCrl adds.
    certList->clear();
    certList->setColumnCount(3);
    certList->setHeaderLabels(QStringList() << QString::fromUtf8("名称")
                                            << QString::fromUtf8("序列号")
                                            << QString::fromUtf8("吊销状态"));
    std::unique_ptr<QPixmap> pic(loadPixmap("bigcrl.png"));
    image->setPixmap(*pic);
    descr->setReadOnly(true);
}

void CrlDetail::setCertLookup(CertLookup lookup)
{
    certLookup = std::move(lookup);
}

void CrlDetail::setCrl(pki_crl *crl)
{
    pki_x509 *iss = crl->getIssuer();
    signCheck->clearToolTip();
    if (iss) {
        issuerIntName->setText(iss->getIntName());
        issuerIntName->setGreenText();
        std::unique_ptr<pki_key> key(iss->getPubKey());
        // A missing public key counts the same as a failed verification: both show the red failure
        // text.
        if (key && crl->verify(key.get())) {
            signCheck->setText(crl->getSigAlgName());
            signCheck->setGreenText();
        } else {
            signCheck->setText(QString::fromUtf8("失败"));
            signCheck->setRedText();
        }
    } else {
        // Without an issuing certificate nothing can be checked. Both fields are greyed, and the
        // lookup below is skipped for every row.
        issuerIntName->setText(QString::fromUtf8("未知签发者"));
        issuerIntName->setDisabled(true);
        issuerIntName->clearToolTip();
        signCheck->setText(QString::fromUtf8("不能验证"));
        signCheck->setDisabled(true);
    }

    descr->setText(crl->getIntName());
    lUpdate->setText(crl->getLastUpdate().toReadable());
    // A list without a next update has none: no stand-in date is shown.
    if (crl->getCrl() && X509_CRL_get0_nextUpdate(crl->getCrl()))
        nUpdate->setText(crl->getNextUpdate().toReadable());
    else
        nUpdate->clear();

    a1int v = crl->getVersion();
    // The stored version counts from zero, as X.509 encodes it, so a stored 1 is shown as 2.
    ++v;
    version->setText(v.toHex());

    issuer->setX509name(crl->getIssuerName());

    const QPixmap *revokedIcon = pki_x509::icons[2];
    for (int i = 0; i < crl->revokedCount(); i++) {
        const x509rev entry = crl->getRevoked(i);
        pki_base *cert = nullptr;
        // The lookup needs both the issuer and a set lookup. Without either, cert stays null and
        // the row reads as an unknown certificate.
        if (iss && certLookup)
            cert = certLookup(iss, entry.getSerial());
        auto *row = new QTreeWidgetItem(certList);
        row->setText(0, cert ? cert->getIntName() : QString::fromUtf8("未知的证书"));
        if (revokedIcon)
            row->setIcon(0, QIcon(*revokedIcon));
        row->setText(1, entry.getSerial().toHex());
        row->setText(2, entry.getDate().toDateString());
    }
    // Certificate names are long; fitted, they are read without widening
    // the column by hand.
    for (int c = 0; c < certList->columnCount(); c++)
        certList->resizeColumnToContents(c);

    v3extensions->document()->setHtml(crl->getExtensionsHtml());
}
