// The wizard's pages and their wiring: construction and the three modes,
// the subject, and the choice of key, request and signer.
#include "NewX509.h"

#include <QGridLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QListWidget>
#include <QPixmap>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QTableWidgetItem>

#include <openssl/err.h>
#include <openssl/objects.h>

#include <memory>

#include "MessageBox.h"
#include "NameLengthValidator.h"
#include "NewX509Sources.h"
#include "db_file.h"
#include "errorEx.h"
#include "loadPixmap.h"
#include "pki_key.h"
#include "pki_temp.h"
#include "pki_x509.h"
#include "pki_x509req.h"
#include "utf8Cut.h"
#include "validityRange.h"

// ---- names and pictures -----------------------------------------------------

namespace {

// Country, state, locality, organisation, unit, common name, mail address:
// the order of the fixed fields, and of the subject they make.
const int fixedNameNids[7] = {NID_countryName,
                              NID_stateOrProvinceName,
                              NID_localityName,
                              NID_organizationName,
                              NID_organizationalUnitName,
                              NID_commonName,
                              NID_pkcs9_emailAddress};

// The pixmap from loadPixmap is held in a unique_ptr and freed after the copy; a null result gives
// an empty pixmap.
QPixmap picture(const char *name)
{
    std::unique_ptr<QPixmap> p(loadPixmap(name));
    return p ? *p : QPixmap();
}

} // namespace

// The error mark keeps an unknown nid from leaving an error queued. Such a nid gives an empty
// name.
QString NewX509::nidLongName(int nid)
{
    ERR_set_mark();
    const char *ln = OBJ_nid2ln(nid);
    ERR_pop_to_mark();
    return QString::fromLatin1(ln ? ln : "");
}

QString NewX509::nidShortName(int nid)
{
    ERR_set_mark();
    const char *sn = OBJ_nid2sn(nid);
    ERR_pop_to_mark();
    return QString::fromLatin1(sn ? sn : "");
}

// ---- construction and modes -------------------------------------------------

NewX509::NewX509(QWidget *parent, NewX509Sources *src, const NewX509Settings &settings)
    : QDialog(parent),
      sources(src),
      ekuNids(settings.ekuNids),
      dnNids(settings.dnNids),
      aiaNids(settings.aiaNids),
      attrNids({NID_pkcs9_unstructuredName, NID_pkcs9_challengePassword}),
      nameEdits(),
      mandatoryDn(knownShortNames(settings.mandatoryDn)),
      itemType(0),
      clamped(false)
{
    X509V3_set_ctx(&extCtx, nullptr, nullptr, nullptr, nullptr, 0);
    setupUi(this);
    // Two columns, the type's long name and its value, as buildSubject and showSubject read them.
    extDNlist->setColumnCount(2);
    extDNlist->setHorizontalHeaderLabels({"类型", "内容"});
    extDNlist->horizontalHeader()->setStretchLastSection(true);
    setWindowTitle(MessageBox::programTitle);
    nsImg->setPixmap(picture("netscape.png"));

    // Only hexadecimal digits can be typed.
    serialNr->setValidator(
        new QRegularExpressionValidator(QRegularExpression("[0-9a-fA-F]*"), serialNr));
    // A self-signed certificate gets an unpredictable serial unless the
    // operator types one: "1" for every new root makes issuer and serial
    // collide across roots of the same name.
    serialNr->setText(randomSerialText());
    // The internal name becomes a record name, which holds 79 bytes.
    description->setValidator(new NameLengthValidator(MAX_NAME_BYTES, description));

    // With no wanted name, the first key shown is selected.
    newKeyDone(QString());

    const QStringList reqs = sources ? sources->requestNames() : QStringList();
    // With no requests, the option is unchecked and disabled. The call below then keeps the
    // subject page and disables the request controls.
    if (reqs.isEmpty()) {
        fromReqCB->setEnabled(false);
        fromReqCB->setChecked(false);
    } else {
        reqList->addItems(reqs);
    }
    on_fromReqCB_clicked();

    QStringList signers;
    if (sources) {
        for (const QString &name : sources->signerNames()) {
            // Only signers that pass signerUsable are listed.
            if (signerUsable(sources->findSigner(name)))
                signers << name;
        }
    }
    if (signers.isEmpty())
        foreignSignRB->setEnabled(false);
    else
        certList->addItems(signers);

    // Default validity runs from now to 365 days from now, keeping the clock time.
    notBefore->setA1time(a1time().setNow(0), 0);
    notAfter->setA1time(a1time().setNow(365L * 86400), 0);

    if (sources)
        tempList->addItems(sources->templateChoices());

    for (int nid : ekuNids)
        ekeyUsage->addItem(nidLongName(nid));
    for (int nid : dnNids)
        extDNobj->addItem(nidLongName(nid));
    for (int nid : aiaNids)
        aiaOid->addItem(nidLongName(nid));

    // This is the fixedNameNids order: edit i pairs with nid i in buildSubject and showSubject.
    QLineEdit *const fields[7] = {countryName,      stateOrProvinceName,   localityName,
                                  organisationName, organisationalUnitName, commonName,
                                  emailAddress};
    for (int i = 0; i < 7; i++)
        nameEdits[i] = fields[i];

    // The designed layout is replaced by a grid with one label and edit per request attribute in
    // attrNids order. attrEdits keeps that order for addRequestAttributes.
    delete attrWidget->layout();
    auto *grid = new QGridLayout(attrWidget);
    grid->setAlignment(Qt::AlignTop);
    grid->setSpacing(6);
    grid->setContentsMargins(0, 0, 0, 0);
    const QStringList attrLabels = {"自定名称", "挑战密码"};
    for (int i = 0; i < attrNids.size(); i++) {
        auto *label = new QLabel(attrLabels.at(i), attrWidget);
        label->setToolTip(nidShortName(attrNids.at(i)));
        auto *edit = new QLineEdit(attrWidget);
        // The attribute's short name serves as both the tooltip and the edit's object name.
        edit->setObjectName(nidShortName(attrNids.at(i)));
        grid->addWidget(label, i, 0);
        grid->addWidget(edit, i, 1);
        attrEdits << edit;
    }
    // The challenge password is a secret: never shown as typed.
    attrEdits.at(1)->setEchoMode(QLineEdit::Password);

    // The signer's validity and template matter only once a foreign signer
    // is chosen (on_foreignSignRB_toggled): a new root keeps its own dates.
    certList->setEnabled(false);
    // This runs while itemType is still 0, so without a foreign signer the option follows only
    // subKey.
    updateAuthKeyIdOption();
    tabWidget->setCurrentIndex(0);
    attrWidget->hide();

    // Return accepts the dialog through its checks, never another button.
    okButton->setDefault(true);
    // Auto-default is turned off for every other button, so a focused button cannot take Return.
    for (QPushButton *b : findChildren<QPushButton *>()) {
        if (b != okButton)
            b->setAutoDefault(false);
    }
    itemType = 0;
}

NewX509::~NewX509() = default;

void NewX509::setHeaderImage(const QPixmap &pixmap)
{
    image->setPixmap(pixmap);
}

void NewX509::setupRequestMode()
{
    // Request mode has no request to start from, no signer and no validity dates, and it shows the
    // attribute grid.
    reqWidget->hide();
    attrWidget->show();
    signerBox->setEnabled(false);
    timewidget->setEnabled(false);
    capt->setTextFormat(Qt::PlainText);
    capt->setText("生成证书申请");
    setHeaderImage(picture("bigcsr.png"));
    itemType = REQ_RECORD;
    // With REQ_RECORD set, the authority key id option stays off unless a foreign signer is
    // checked.
    updateAuthKeyIdOption();
}

void NewX509::setupCertMode()
{
    capt->setTextFormat(Qt::PlainText);
    capt->setText("生成x509证书");
    setHeaderImage(picture("bigcert.png"));
    itemType = CERT_RECORD;
}

void NewX509::setupTemplateMode(pki_temp *t)
{
    // A missing template, or one named "--", counts as new; an existing template keeps its name,
    // which cannot be edited.
    const bool isNew = !t || t->getIntName() == "--";
    if (!isNew) {
        description->setText(t->getIntName());
        description->setEnabled(false);
    }
    // Templates are not signed, so the signing page is removed; the check allows for the page
    // already being gone.
    const int signPage = tabWidget->indexOf(tab_0);
    if (signPage >= 0)
        tabWidget->removeTab(signPage);
    privKeyBox->setEnabled(false);
    validityBox->setEnabled(false);
    capt->setTextFormat(Qt::PlainText);
    capt->setText(QString(isNew ? "生成 " : "编辑 ") + "模版");
    setHeaderImage(picture("bigtemp.png"));
    itemType = TEMP_RECORD;
}

// ---- subject ----------------------------------------------------------------

void NewX509::buildSubject(x509name &into)
{
    // Every fixed field is passed, empty or not, in fixedNameNids order; the extra table rows
    // follow in table order.
    for (int i = 0; i < 7; i++)
        into.addEntryByNid(fixedNameNids[i], nameEdits[i]->text());
    for (int row = 0; row < extDNlist->rowCount(); row++) {
        const QTableWidgetItem *typeItem = extDNlist->item(row, 0);
        const QTableWidgetItem *valueItem = extDNlist->item(row, 1);
        const QString type = typeItem ? typeItem->text() : QString();
        const QString value = valueItem ? valueItem->text() : QString();
        ERR_set_mark();
        // Types are looked up by long name, the form on_extDNadd_clicked stores. A short name
        // typed into the table is refused.
        const int nid = OBJ_ln2nid(type.toLocal8Bit().constData());
        ERR_pop_to_mark();
        // Entries added before the throw stay in the name, but subjectFromForm then throws too, so
        // that name is not returned.
        if (nid == NID_undef)
            throw errorEx("未知的名称类型：'" + type + "'");
        into.addEntryByNid(nid, value);
    }
}

x509name NewX509::subjectFromForm(bool mayThrow)
{
    x509name name;
    try {
        buildSubject(name);
    } catch (errorEx &e) {
        // An empty error is rethrown unchanged, like the one this method throws after its warning.
        if (e.isEmpty())
            throw;
        // With mayThrow the caller gets the message. Otherwise it is shown here, and an empty
        // error stops the caller without a second warning.
        if (mayThrow)
            throw;
        MessageBox::warning(this, e.getString());
        throw errorEx();
    }
    return name;
}

void NewX509::showSubject(const x509name &name)
{
    // The table and every fixed edit are cleared before filling.
    extDNlist->setRowCount(0);
    for (QLineEdit *e : nameEdits)
        e->setText(QString());
    // j only moves forward. For example, with subject CN then C, CN takes j=5; C matches nothing
    // from 5 on, so j reaches 7 and C goes to the table. From then on, every later entry does too.
    int j = 0;
    for (int k = 0; k < name.entryCount(); k++) {
        const int nid = name.nidAt(k);
        const QStringList entry = name.entryList(k);
        while (j < 7) {
            // A repeated type finds its edit already filled and moves on past it.
            if (fixedNameNids[j] == nid && nameEdits[j]->text().isEmpty()) {
                nameEdits[j]->setText(entry.at(2));
                break;
            }
            j++;
        }
        if (j >= 7) {
            const int row = extDNlist->rowCount();
            extDNlist->setRowCount(row + 1);
            extDNlist->setItem(row, 0, new QTableWidgetItem(entry.at(1)));
            extDNlist->setItem(row, 1, new QTableWidgetItem(entry.at(2)));
        }
    }
}

void NewX509::on_extDNadd_clicked()
{
    const int row = extDNlist->rowCount();
    extDNlist->setRowCount(row + 1);
    // Stores the long name shown in the chooser, which buildSubject turns back into a nid.
    extDNlist->setItem(row, 0, new QTableWidgetItem(extDNobj->currentText()));
    extDNlist->setItem(row, 1, new QTableWidgetItem(extDNname->text()));
}

void NewX509::on_extDNdel_clicked()
{
    const int row = extDNlist->currentRow();
    if (row >= 0)
        extDNlist->removeRow(row);
}

// Returns the required short names the subject lacks, comma-separated. It is empty when none are
// required or all are present.
QString NewX509::missingMandatoryNames()
{
    if (mandatoryDn.isEmpty())
        return QString();
    // Each subject entry removes one occurrence, so a name listed twice needs two entries.
    QStringList wanted = mandatoryDn.split(',');
    x509name subject;
    // With no request selected, the subject stays empty and every required name is reported
    // missing.
    if (fromReqCB->isChecked()) {
        if (pki_x509req *req = selectedRequest())
            subject = req->getSubject();
    } else {
        // An unknown table type reaches the caller as an error rather than a warning here.
        subject = subjectFromForm(true);
    }
    for (int k = 0; k < subject.entryCount(); k++)
        wanted.removeOne(nidShortName(subject.nidAt(k)));
    return wanted.join(",");
}

// Keeps only the short names the library knows, in their order, and drops empty ones. For example,
// "CN,,XYZ,O" gives "CN,O" when XYZ is unknown.
QString NewX509::knownShortNames(const QString &names)
{
    QStringList known;
    for (const QString &sn : names.split(',')) {
        ERR_set_mark();
        const int nid = sn.isEmpty() ? NID_undef : OBJ_sn2nid(sn.toLatin1().constData());
        ERR_pop_to_mark();
        if (nid != NID_undef)
            known << sn;
    }
    return known.join(",");
}

void NewX509::addRequestAttributes(pki_x509req *req)
{
    if (!req)
        return;
    // Each attribute gets its edit's text in attrNids order, empty or not.
    for (int i = 0; i < attrNids.size(); i++)
        req->addAttribute(attrNids.at(i), attrEdits.at(i)->text());
}

// ---- key, request and signer ------------------------------------------------

pki_key *NewX509::selectedKey() const
{
    if (!sources || keyList->currentIndex() < 0)
        return nullptr;
    return sources->findKey(pki_key::removeTypeFromIntName(keyList->currentText()));
}

pki_x509req *NewX509::selectedRequest() const
{
    if (!sources || reqList->currentIndex() < 0)
        return nullptr;
    return sources->findRequest(reqList->currentText());
}

pki_x509 *NewX509::selectedSigner() const
{
    if (!sources || certList->currentIndex() < 0)
        return nullptr;
    pki_x509 *signer = sources->findSigner(certList->currentText());
    // Usability is checked again on each call, so a listed signer that no longer passes gives
    // null.
    return signerUsable(signer) ? signer : nullptr;
}

bool NewX509::signerUsable(pki_x509 *signer) const
{
    if (!signer || signer->isRevoked())
        return false;
    try {
        // A checkValidity result of -1 rules the signer out, and so does an error from either
        // check.
        return signer->canSign() && signer->checkValidity() != -1;
    } catch (errorEx &) {
        return false;
    }
}

void NewX509::newKeyDone(const QString &name)
{
    // Both lists are kept, so on_usedKeysToo_toggled can switch between them without asking the
    // sources again.
    allKeyNames = sources ? sources->privateKeyNames(true) : QStringList();
    unusedKeyNames = sources ? sources->privateKeyNames(false) : QStringList();
    const QStringList &shown = usedKeysToo->isChecked() ? allKeyNames : unusedKeyNames;
    keyList->clear();
    keyList->addItems(shown);
    QString wanted = name;
    if (wanted.isEmpty() && !shown.isEmpty())
        wanted = shown.first();
    // indexOf gives -1 for a name that is not shown, which leaves no key selected.
    keyList->setCurrentIndex(shown.indexOf(wanted));
}

void NewX509::on_usedKeysToo_toggled(bool on)
{
    // The selection survives only if the same key appears in the other list.
    const QString current = keyList->currentIndex() >= 0 ? keyList->currentText() : QString();
    const QStringList &shown = on ? allKeyNames : unusedKeyNames;
    keyList->clear();
    keyList->addItems(shown);
    keyList->setCurrentIndex(current.isEmpty() ? -1 : shown.indexOf(current));
}

void NewX509::updateDigestMode()
{
    // The signing key decides DSA mode: the foreign signer's key, else the request's, else the
    // chosen key. With no key, DSA mode goes off.
    pki_key *key = nullptr;
    if (foreignSignRB->isChecked()) {
        if (pki_x509 *signer = selectedSigner())
            key = signer->getPrivKey();
    } else if (fromReqCB->isChecked()) {
        // A request signed without a foreign signer signs with its own key.
        if (pki_x509req *req = selectedRequest())
            key = req->getPrivKey();
    } else {
        key = selectedKey();
    }
    hashAlgo->setDsaMode(key && key->getKeyType() == EVP_PKEY_DSA);
}

void NewX509::updateAuthKeyIdOption()
{
    // With a foreign signer, the option is on only when the signer has a subject key identifier.
    // Otherwise it needs subKey checked and enabled, and not request mode.
    bool on;
    if (foreignSignRB->isChecked()) {
        pki_x509 *signer = selectedSigner();
        on = signer && signer->hasExtension(NID_subject_key_identifier);
    } else {
        on = subKey->isChecked() && subKey->isEnabled() && itemType != REQ_RECORD;
    }
    authKey->setEnabled(on);
}

void NewX509::on_fromReqCB_clicked()
{
    const bool on = fromReqCB->isChecked();
    // The subject page goes when a request supplies the subject and comes back right after the
    // signing page otherwise. The index checks stop it from being removed or inserted twice.
    const int at = tabWidget->indexOf(tab_1);
    if (on && at >= 0)
        tabWidget->removeTab(at);
    else if (!on && at < 0)
        tabWidget->insertTab(tabWidget->indexOf(tab_0) + 1, tab_1, "主题");
    reqList->setEnabled(on);
    copyReqExtCB->setEnabled(on);
    showReqBut->setEnabled(on);
    updateDigestMode();
}

void NewX509::on_keyList_currentIndexChanged(int)
{
    updateDigestMode();
}

void NewX509::on_reqList_currentIndexChanged(int)
{
    updateDigestMode();
}

void NewX509::on_foreignSignRB_toggled(bool on)
{
    updateAuthKeyIdOption();
    updateDigestMode();
    // The signer list is usable only while a foreign signer is chosen.
    certList->setEnabled(on);
    if (on) {
        applySigner(selectedSigner());
    } else if (clamped) {
        // Back to a new root: it gets the dates the operator had before the
        // signer narrowed them, unless they were changed since.
        if (notBefore->toA1time() == clampedFrom && notAfter->toA1time() == clampedTo) {
            notBefore->setA1time(unclampedFrom, 0);
            notAfter->setA1time(unclampedTo, 0);
        }
        clamped = false;
    }
}

void NewX509::on_selfSignRB_toggled(bool on)
{
    serialNr->setEnabled(on);
}

void NewX509::on_subKey_clicked()
{
    updateAuthKeyIdOption();
}

void NewX509::on_genKeyBUT_clicked()
{
    emit genKey();
}

void NewX509::on_showReqBut_clicked()
{
    emit showReq(reqList->currentText());
}

void NewX509::on_certList_currentIndexChanged(int)
{
    updateDigestMode();
    if (foreignSignRB->isChecked())
        applySigner(selectedSigner());
}

// Fits the dates inside the signer's validity. The first clamp saves the operator's own dates, and
// switching signers later keeps that first save. For example, with own dates Jan–Dec and a signer
// valid until June, notAfter becomes June and notBefore stays.
void NewX509::applySigner(pki_x509 *signer)
{
    if (!signer)
        return;
    const a1time from = notBefore->toA1time();
    const a1time to = notAfter->toA1time();
    if (!clamped) {
        unclampedFrom = from;
        unclampedTo = to;
    }
    const a1time signerFrom = signer->getNotBefore();
    const a1time signerTo = signer->getNotAfter();
    if (signerFrom > from)
        notBefore->setA1time(signerFrom, 0);
    if (signerTo < to)
        notAfter->setA1time(signerTo, 0);
    // Recorded after clamping, so on_foreignSignRB_toggled can tell whether the operator changed
    // them since.
    clampedFrom = notBefore->toA1time();
    clampedTo = notAfter->toA1time();
    clamped = true;
    updateAuthKeyIdOption();
    // A signer that names a template selects it.
    if (!signer->getCaTemplate().isEmpty())
        selectTemplateName(signer->getCaTemplate());
}

void NewX509::on_applyTime_clicked()
{
    // The unit index is 0 for days, 1 for months and 2 for years; out-of-range results leave the
    // dates unchanged.
    applyValidityRange(this, validNumber->text().toInt(), validRange->currentIndex(),
                       midnightCB->isChecked(), notBefore, notAfter);
}

void NewX509::presetSigner(pki_x509 *signer)
{
    if (!signer || !signerUsable(signer))
        return;
    // Matched by exact, case-sensitive internal name; a signer that is not listed is ignored.
    const int at = certList->findText(signer->getIntName(), Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (at < 0)
        return;
    // The signer is selected before the radio button is checked. The toggle handler, or if the
    // button is already checked the index change, then applies this signer.
    certList->setEnabled(true);
    certList->setCurrentIndex(at);
    foreignSignRB->setChecked(true);
}

void NewX509::presetSignerOrFirst(pki_x509 *preferred)
{
    // The preferred signer is used when it is usable and listed. Otherwise the first usable listed
    // signer is used, and with none, nothing changes.
    if (preferred && signerUsable(preferred) &&
        certList->findText(preferred->getIntName(), Qt::MatchExactly | Qt::MatchCaseSensitive) >= 0) {
        presetSigner(preferred);
        return;
    }
    for (int i = 0; sources && i < certList->count(); i++) {
        pki_x509 *signer = sources->findSigner(certList->itemText(i));
        if (signerUsable(signer)) {
            presetSigner(signer);
            return;
        }
    }
}

void NewX509::presetRequest(pki_x509req *req)
{
    if (!req)
        return;
    fromReqCB->setEnabled(true);
    fromReqCB->setChecked(true);
    // findText gives -1 for a request that is not listed, which leaves none selected.
    reqList->setCurrentIndex(
        reqList->findText(req->getIntName(), Qt::MatchExactly | Qt::MatchCaseSensitive));
    // Called directly because setChecked does not emit clicked.
    on_fromReqCB_clicked();
}
