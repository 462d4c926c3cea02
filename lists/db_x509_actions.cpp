// The certificate list's actions on one certificate: trust, revocation, the
// issuer properties, a request from a certificate, and the context menu.
#include "db_x509.h"

#include <QAbstractItemView>
#include <QContextMenuEvent>
#include <QDialog>
#include <QItemSelectionModel>
#include <QMainWindow>
#include <QMenu>

#include <memory>

#include "MessageBox.h"
#include "ShellBridge.h"
#include "a1int.h"
#include "dbLists.h"
#include "db_x509req.h"
#include "errorEx.h"
#include "hashBox.h"
#include "pki_key.h"
#include "pki_x509.h"
#include "pki_x509req.h"
#include "ui_CaProperties.h"
#include "ui_TrustState.h"

// ---- trust, revocation, issuer properties --------------------------------------------

bool db_x509::applyTrust(pki_x509 *cert, int newTrust)
{
    // A null certificate or a trust value outside trustNone..trustAlways is refused before
    // anything is touched, so false from here means nothing changed.
    if (!cert || newTrust < trustNone || newTrust > trustAlways)
        return false;
    // Choosing the trust already in force also returns false: there is no save and no dataChanged.
    if (newTrust == cert->trustInForce())
        return false;
    // The setting underneath a list's mark is what goes back, not the
    // trustNone the mark shows.
    const pki_x509::revocationState old = cert->getRevocationState();
    cert->setTrust(newTrust);
    // If the save fails, the revocation state captured above is put back and the error is
    // rethrown, so memory keeps matching the file and the calling slot reports the error.
    try {
        savePKI(cert);
    } catch (...) {
        cert->setRevocationState(old);
        throw;
    }
    // The whole row, from column 0 to the last column, is refreshed; a certificate with no index
    // in the model gets no signal.
    const QModelIndex idx = indexOf(cert);
    if (idx.isValid())
        emit dataChanged(idx, idx.siblingAtColumn(columnCount(idx.parent()) - 1));
    return true;
}

void db_x509::setTrust()
{
    pki_x509 *cert = current();
    if (!cert)
        return;
    try {
        QDialog dlg(mainwin);
        Ui::TrustState form;
        form.setupUi(&dlg);
        setBigCertPicture(form.image);
        // The three buttons start from the trust in force: trustAlways checks trust2, trustInherit
        // checks trust1, and anything else checks trust0.
        const int shown = cert->trustInForce();
        // Nothing to inherit from: the middle choice cannot apply.
        form.trust1->setEnabled(cert->getSigner() != cert);
        (shown == trustAlways ? form.trust2 : shown == trustInherit ? form.trust1 : form.trust0)
            ->setChecked(true);
        form.certName->setText(cert->getIntName());
        if (dlg.exec() != QDialog::Accepted)
            return;
        // The checked button maps back the same way, and applyTrust ignores a choice equal to the
        // trust in force.
        const int t = form.trust2->isChecked() ? trustAlways
                      : form.trust1->isChecked() ? trustInherit
                                                 : trustNone;
        // The bool result is not needed here: a refused or unchanged value simply leaves the
        // certificate as it was.
        applyTrust(cert, t);
    } catch (const errorEx &e) {
        ShellBridge::error(e);
    }
}

void db_x509::setMultiTrust(QAbstractItemView *v)
{
    // A view without a selection model has nothing selected to act on.
    if (!v || !v->selectionModel())
        return;
    // Only column 0 of this model's indexes is taken, so each row appears once; persistent indexes
    // let a row that vanishes while an earlier dialog runs be skipped by isValid.
    QList<QPersistentModelIndex> rows;
    for (const QModelIndex &idx : v->selectionModel()->selectedIndexes()) {
        if (idx.model() == this && idx.column() == 0)
            rows << QPersistentModelIndex(idx);
    }
    for (const QPersistentModelIndex &idx : rows) {
        if (!idx.isValid())
            continue;
        // Each row in turn becomes the current index before its own dialog runs; the index is
        // cleared afterwards so no later action hits the last row.
        currentIdx = idx;
        setTrust();
    }
    currentIdx = QModelIndex();
}

void db_x509::revoke()
{
    pki_x509 *cert = current();
    if (!cert)
        return;
    // A save that fails leaves the record as it was, and memory with it.
    const pki_x509::revocationState before = cert->getRevocationState();
    // Setting the flag and saving form one step: if either throws, the earlier state comes back.
    try {
        cert->setRevoked(true);
        savePKI(cert);
    } catch (const errorEx &e) {
        cert->setRevocationState(before);
        ShellBridge::error(e);
    }
    // The row is refreshed whether the save succeeded or was undone.
    emit dataChanged(currentIdx, currentIdx.siblingAtColumn(columnCount() - 1));
}

void db_x509::unRevoke()
{
    pki_x509 *cert = current();
    if (!cert)
        return;
    // A save that fails leaves the record as it was, and memory with it.
    const pki_x509::revocationState before = cert->getRevocationState();
    try {
        cert->setRevoked(false);
        savePKI(cert);
    } catch (const errorEx &e) {
        cert->setRevocationState(before);
        ShellBridge::error(e);
    }
    emit dataChanged(currentIdx, currentIdx.siblingAtColumn(columnCount() - 1));
}

void db_x509::revokeCert(const x509rev &entry, const pki_x509 *issuer)
{
    // The revocation entry's serial is looked up under the given issuer; certOf drops a
    // non-certificate match, and an entry whose certificate is not in the list is ignored.
    pki_x509 *cert =
        certOf(findByIssuerSerial(const_cast<pki_x509 *>(issuer), entry.getSerial()));
    if (cert)
        cert->revoke(entry.getDate());
}

void db_x509::genCrl()
{
    pki_x509 *cert = current();
    // issueCrl is a hook the shell sets when it creates the revocation-list list; without it the
    // action does nothing.
    if (!cert || !issueCrl)
        return;
    try {
        issueCrl(cert);
    } catch (const errorEx &e) {
        ShellBridge::error(e);
    }
}

QString db_x509::caSerialRefusal(const pki_x509 *cert, const QString &serialHex)
{
    // For example, " 1f " trims to "1f" and passes the digit test, while an empty text or "1G"
    // gets the hexadecimal refusal.
    const QString text = serialHex.trimmed();
    bool hex = !text.isEmpty();
    for (QChar c : text)
        hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
    if (!hex)
        return QString::fromUtf8("下一个序列号必须是十六进制数（只含0-9和A-F），例如1F。");
    a1int serial;
    serial.setHex(text);
    // With a counter at 20, "1F" is refused and "20" is accepted, since only values strictly below
    // the counter are refused; without a cert only the format is checked.
    if (cert && serial < cert->getCaSerial())
        return QString::fromUtf8("下一个序列号不能小于当前的序列号%1：比它小的序列号可能已经签发过。")
            .arg(cert->getCaSerial().toHex());
    return QString();
}

void db_x509::applyCaProperties(pki_x509 *cert, const QString &serialHex, int days,
                                const QString &templateName)
{
    if (!cert)
        return;
    // Everything is checked before anything changes.
    const QString refusal = caSerialRefusal(cert, serialHex);
    if (!refusal.isEmpty())
        throw errorEx(refusal);
    a1int serial;
    serial.setHex(serialHex.trimmed());
    // All three old values are kept, so a failed save restores every one of them and memory
    // matches the file again.
    const a1int oldSerial = cert->getCaSerial();
    const int oldDays = cert->getCrlDays();
    const QString oldTemplate = cert->getCaTemplate();
    cert->setCrlDays(days);
    cert->setCaSerial(serial);
    cert->setCaTemplate(templateName);
    try {
        savePKI(cert);
    } catch (...) {
        cert->setCaSerial(oldSerial);
        cert->setCrlDays(oldDays);
        cert->setCaTemplate(oldTemplate);
        throw;
    }
}

void db_x509::caProperties()
{
    pki_x509 *cert = current();
    if (!cert)
        return;
    try {
        QDialog dlg(mainwin);
        Ui::CaProperties form;
        form.setupUi(&dlg);
        // The counter is shown in hex, the same form caSerialRefusal parses back.
        form.serial->setText(cert->getCaSerial().toHex());
        // Room for a serial of 20 bytes, read from its first digit.
        form.serial->setMinimumWidth(form.serial->fontMetrics().horizontalAdvance(QString(40, 'D')) +
                                     form.serial->fontMetrics().averageCharWidth() * 2);
        form.serial->setCursorPosition(0);
        form.days->setSuffix(" 天");
        form.days->setMaximum(1000000);
        form.days->setValue(cert->getCrlDays());
        setBigCertPicture(form.image);
        if (templateNames)
            form.temp->addItems(templateNames());
        // findText returns -1 for a template name that is not offered, which leaves the combo box
        // with no selection.
        form.temp->setCurrentIndex(form.temp->findText(cert->getCaTemplate()));
        form.certName->setText(cert->getIntName());
        dlg.adjustSize();
        // A refused value is said in plain words, and the dialog comes back
        // with everything the operator typed.
        for (;;) {
            if (dlg.exec() != QDialog::Accepted)
                return;
            // The serial is checked before applying, so a refusal becomes a warning over the
            // still-filled dialog instead of an error that ends it.
            const QString refusal = caSerialRefusal(cert, form.serial->text());
            if (!refusal.isEmpty()) {
                MessageBox::warning(&dlg, refusal);
                form.serial->setFocus();
                form.serial->selectAll();
                continue;
            }
            try {
                applyCaProperties(cert, form.serial->text(), form.days->value(),
                                  form.temp->currentText());
            } catch (const errorEx &e) {
                // A failed save also reopens the dialog; applyCaProperties has already restored
                // the certificate's values.
                ShellBridge::error(e);
                continue;
            }
            return;
        }
    } catch (const errorEx &e) {
        ShellBridge::error(e);
    }
}

void db_x509::toRequest()
{
    pki_x509 *cert = current();
    if (!cert)
        return;
    try {
        pki_key *key = cert->getPrivKey();
        // A request must be signed with the private key, so a certificate holding only a public
        // key is refused with noKeyText.
        if (!key || key->isPubKey())
            throw errorEx(noKeyText(cert));
        // The unique_ptr is released only after the request list's importPKI returns, so the
        // request is freed when createReq throws or there is no request list.
        std::unique_ptr<pki_x509req> req(new pki_x509req(QString()));
        req->setIntName(cert->getIntName());
        // Signed as the wizard signs a request: with the operator's default
        // digest, or for a DSA key one the library can sign DSA with.
        const EVP_MD *md = hashBox::defaultDigest(key->getKeyType() == EVP_PKEY_DSA);
        req->createReq(key, cert->getSubject(), md ? md : key->getDefaultDigest(),
                       cert->getCertExtensions());
        if (!lists || !lists->reqDb)
            return;
        lists->reqDb->importPKI(req.get());
        req.release();
    } catch (const errorEx &e) {
        ShellBridge::error(e);
    }
}

// ---- context menu ------------------------------------------------------------------

void db_x509::popupMenu(QContextMenuEvent *event, const QModelIndex &idx)
{
    // The actions read the clicked row through currentIdx while the menu is open; exec blocks
    // until any chosen slot has run, and the index is then cleared.
    currentIdx = idx;
    QMenu menu(mainwin);
    menu.addAction("新建证书", this, qOverload<>(&db_x509::newItem));
    menu.addAction("导入", this, &db_x509::load);
    menu.addAction("导入PKCS#12", this, &db_x509::loadPKCS12);
    menu.addAction("导入PKCS#7", this, &db_x509::loadPKCS7);
    // Only a certificate row gets the item actions; an empty spot or any other item gets just
    // creation and import.
    pki_x509 *cert = idx.isValid() ? certOf(itemOf(idx)) : nullptr;
    if (cert) {
        menu.addAction("更名", this, &db_base::edit);
        menu.addAction("显示明细", this, qOverload<>(&db_base::showItem));
        QMenu *exp = menu.addMenu("导出");
        exp->addAction("文件", this, &db_x509::store);
        exp->addAction("证书申请", this, &db_x509::toRequest)->setEnabled(cert->getPrivKey());
        menu.addAction("删除", this, &db_base::delete_ask);
        menu.addAction("信任", this, &db_x509::setTrust)->setEnabled(!cert->isRevoked());
        menu.addSeparator();
        QMenu *ca = menu.addMenu("颁发者功能");
        ca->addAction("属性", this, &db_x509::caProperties);
        ca->addAction("生成吊销列表", this, &db_x509::genCrl);
        // The issuer submenu is usable only for a certificate that can sign.
        ca->setEnabled(cert->canSign());
        menu.addSeparator();
        pki_x509 *signer = cert->getSigner();
        // Renewal, revocation and restoring need a separate signer that can sign, so a self-signed
        // certificate, or one whose signer cannot sign, has them disabled.
        const bool bySigner = signer && signer != cert && signer->canSign();
        menu.addAction("证书延期", this, &db_x509::extendCert)->setEnabled(bySigner);
        if (cert->isRevoked())
            menu.addAction("恢复", this, &db_x509::unRevoke)->setEnabled(bySigner);
        else
            menu.addAction("吊销", this, &db_x509::revoke)->setEnabled(bySigner);
    }
    // With no event, the menu opens at the mouse cursor.
    menu.exec(event ? event->globalPos() : QCursor::pos());
    currentIdx = QModelIndex();
}
