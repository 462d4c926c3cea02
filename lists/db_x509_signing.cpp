// The certificate list's creation, signing and renewal: the wizard run and
// read back, a certificate signed under its issuer's next serial, a renewal.
#include "db_x509.h"

#include <QMainWindow>

#include <memory>

#include "CertExtend.h"
#include "DbWizardSources.h"
#include "MessageBox.h"
#include "NewX509.h"
#include "NewX509Sources.h"
#include "ShellBridge.h"
#include "Validity.h"
#include "a1int.h"
#include "a1time.h"
#include "dbLists.h"
#include "errorEx.h"
#include "hashBox.h"
#include "pki_key.h"
#include "pki_x509.h"
#include "pki_x509req.h"
#include "x509extList.h"
#include "x509name.h"

namespace {

// Asks whether a validity cut to the signer's is fine; any answer but
// "继续(&C)" stops the flow silently.
void confirmClamped(QWidget *parent)
{
    const QStringList buttons{ QString("继续(&C)"), QString("放弃(&A)") };
    if (MessageBox::ask(parent, QMessageBox::Information,
                        "证书有效期须调整到签发者证书的有效期范围内", buttons) != 0)
        throw errorEx(QString());
}

} // namespace

// ---- creation, signing, renewal ---------------------------------------------------

void db_x509::setWizardSources(NewX509Sources *sources)
{
    wizardSources = sources;
}

NewX509Sources *db_x509::getWizardSources()
{
    if (wizardSources)
        return wizardSources;
    if (!ownSources)
        {
        DbLists self;
        self.certDb = this;
        ownSources.reset(new DbWizardSources(lists, self));
    }
    return ownSources.get();
}

void db_x509::setWizardSettings(const NewX509Settings &settings)
{
    wizardSettings = settings;
}

void db_x509::runWizard(pki_temp *temp, pki_x509req *req, pki_x509 *signer, bool firstSigner)
{
    if (wizardSettings.ekuNids.isEmpty() && wizardSettings.dnNids.isEmpty() &&
        wizardSettings.aiaNids.isEmpty())
        wizardSettings = DbWizardSources::installedSettings();
    const std::unique_ptr<NewX509> dlg(new NewX509(mainwin, getWizardSources(), wizardSettings));
    emit connNewX509(dlg.get());
    dlg->setupCertMode();
    if (temp)
        dlg->presetTemplate(temp);
    if (req)
        dlg->presetRequest(req);
    if (firstSigner)
        dlg->presetSignerOrFirst(signer);
    else if (signer)
        dlg->presetSigner(signer);
    if (dlg->exec() != QDialog::Accepted)
        return;
    revealCert(newCert(dlg.get()));
}

void db_x509::newItem()
{
    try {
        runWizard(nullptr, nullptr, certOf(selectedCert()));
    } catch (const errorEx &e) {
        ShellBridge::error(e);
    }
}

void db_x509::newCert(pki_temp *temp)
{
    try {
        // Made for someone: signed by a CA unless the operator turns to
        // self-signing.
        runWizard(temp, nullptr, certOf(selectedCert()), true);
    } catch (const errorEx &e) {
        ShellBridge::error(e);
    }
}

void db_x509::newCert(pki_x509req *req)
{
    try {
        pki_x509 *signer = certOf(selectedCert());
        runWizard(nullptr, req, signer, true);
    } catch (const errorEx &e) {
        ShellBridge::error(e);
    }
}

pki_x509 *db_x509::newCert(NewX509 *w)
{
    return withCounters([&] { return signFromWizard(w); });
}

pki_x509 *db_x509::signFromWizard(NewX509 *w)
{
    std::unique_ptr<pki_key> tempKey;
    pki_key *key = nullptr;
    pki_x509req *req = nullptr;
    x509name subject;
    QString name;
    if (w->fromReqCB->isChecked()) {
        req = w->selectedRequest();
        if (!req)
            return nullptr;
        key = req->getPrivKey();
        if (!key) {
            // The request's own public key; the key list never sees it.
            tempKey.reset(req->getPubKey());
            key = tempKey.get();
        }
        subject = req->getSubject();
        name = req->getIntName();
    } else {
        key = w->selectedKey();
        if (!key)
            return nullptr;
        subject = w->subjectFromForm(false);
        name = w->description->text();
    }
    if (!key)
        throw errorEx("你选择的密钥不是私钥，不能用于签署。");
    if (subject.entryCount() == 0)
        throw errorEx("证书的主题不能为空，请至少填写一项身份信息，通常是“公开名称”。");

    std::unique_ptr<pki_x509> cert(new pki_x509(QString()));
    cert->setIntName(name);
    cert->setSubject(subject);
    cert->setPubKey(key);

    pki_x509 *signer = nullptr;
    pki_key *signKey = nullptr;
    a1int serial;
    if (w->foreignSignRB->isChecked()) {
        signer = w->selectedSigner();
        if (!signer)
            return nullptr;
        serial = takeSerial(signer);
        // Stored with what it signs, in the same batch; anything that
        // stops the signing takes it back, so what was not stored is the
        // certificate being signed.
        try {
            savePKI(signer);
        } catch (const errorEx &e) {
            throw notStored(name, e, dbFile);
        }
        signKey = signer->getPrivKey();
        cert->setTrust(trustInherit);
    } else {
        signer = cert.get();
        signKey = key;
        serial.setHex(w->checkedSerialText());
        cert->setTrust(trustAlways);
    }
    w->setExtContext(cert.get(), signer, nullptr);
    if (!signKey || signKey->isPubKey())
        throw errorEx("你选择的密钥不是私钥，不能用于签署。");

    cert->setIssuer(signer->getSubject());
    cert->setSerial(serial);
    cert->setNotBefore(w->notBefore->toA1time());
    cert->setNotAfter(w->notAfter->toA1time());
    // A self-signed certificate is its own limit.
    if (signer != cert.get() && cert->clampValidityToSigner(signer) > 0)
        confirmClamped(mainwin);

    // The request's extensions first, so the wizard's key identifiers may
    // refer to them; then each kind once: lists of both are joined, a
    // single value of the wizard's replaces the request's.
    x509extList exts;
    if (req && w->copyReqExtCB->isChecked()) {
        exts = req->getExtensions();
        for (const x509ext &ext : exts)
            cert->addExtension(ext);
    }
    exts.merge(w->buildAllExtensions());
    for (const x509ext &ext : exts)
        cert->addExtension(ext);

    cert->sign(signKey, w->hashAlgo->currentDigest());
    pki_x509 *result = nullptr;
    try {
        result = certOf(importPKI(cert.get()));
    } catch (const errorEx &e) {
        throw notStored(name, e, dbFile);
    }
    cert.release();
    return result;
}

pki_x509 *db_x509::renewCert(pki_x509 *cert, const a1time &from, const a1time &to)
{
    if (!cert)
        return nullptr;
    pki_x509 *signer = cert->getSigner();
    if (!signer || !signer->getPrivKey() || signer->getPrivKey()->isPubKey())
        return nullptr;
    return withCounters([&] {
        std::unique_ptr<pki_x509> copy(new pki_x509(cert));
        const a1int serial = takeSerial(signer);
        // The batch gives up everything when a write fails: what was not
        // stored is the renewed certificate.
        try {
            savePKI(signer);
        } catch (const errorEx &e) {
            throw notStored(copy->getIntName(), e, dbFile);
        }
        copy->setSerial(serial);
        copy->setNotBefore(from);
        copy->setNotAfter(to);
        if (signer != cert && copy->clampValidityToSigner(signer) > 0)
            confirmClamped(mainwin);
        copy->sign(signer->getPrivKey(), cert->getDigest());
        pki_x509 *result = nullptr;
        try {
            result = certOf(importPKI(copy.get()));
        } catch (const errorEx &e) {
            throw notStored(copy->getIntName(), e, dbFile);
        }
        copy.release();
        return result;
    });
}

void db_x509::storeCounter(pki_x509 *signer)
{
    if (!inImportBatch())
        savePKI(signer);
    else if (!counterRaised.contains(signer))
        counterRaised << signer;
}

void db_x509::extendCert()
{
    try {
        pki_x509 *cert = current();
        if (!cert)
            return;
        CertExtend dlg(mainwin);
        if (dlg.exec() != QDialog::Accepted)
            return;
        renewCert(cert, dlg.notBefore->toA1time(), dlg.notAfter->toA1time());
    } catch (const errorEx &e) {
        ShellBridge::error(e);
    }
}
