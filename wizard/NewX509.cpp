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
#include <openssl/rand.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "MessageBox.h"
#include "NameLengthValidator.h"
#include "NewX509Sources.h"
#include "a1int.h"
#include "db_file.h"
#include "errorEx.h"
#include "loadPixmap.h"
#include "openssl_ptr.h"
#include "opensslErrors.h"
#include "pki_key.h"
#include "pki_temp.h"
#include "pki_x509.h"
#include "pki_x509req.h"
#include "utf8Cut.h"
#include "v3ext.h"
#include "validityRange.h"

// ---- names, word lists and pictures -----------------------------------------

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

const char *const keyUsageWords[] = {"digitalSignature", "nonRepudiation", "keyEncipherment",
                                     "dataEncipherment", "keyAgreement",   "keyCertSign",
                                     "cRLSign",          "encipherOnly",   "decipherOnly"};

const char *const nsCertTypeWords[] = {"client", "server", "email", "objsign",
                                       "sslCA",  "emailCA", "objCA"};

const char *const altNameTypes = "email,RID,URI,DNS,IP,otherName";

QString nidLongName(int nid)
{
    ERR_set_mark();
    const char *ln = OBJ_nid2ln(nid);
    ERR_pop_to_mark();
    return QString::fromLatin1(ln ? ln : "");
}

QString nidShortName(int nid)
{
    ERR_set_mark();
    const char *sn = OBJ_nid2sn(nid);
    ERR_pop_to_mark();
    return QString::fromLatin1(sn ? sn : "");
}

// The label of the form field that holds the extension's text.
QString fieldLabel(int nid)
{
    const std::pair<int, const char *> labels[] = {
        {NID_subject_alt_name, "主题备用名称"},
        {NID_issuer_alt_name, "颁发者备用名称"},
        {NID_crl_distribution_points, "吊销列表发布点"},
        {NID_info_access, "颁发者信息访问"},
        {NID_netscape_base_url, "基本链接"},
        {NID_netscape_revocation_url, "吊销服务链接"},
        {NID_netscape_ca_revocation_url, "颁发者吊销链接"},
        {NID_netscape_renewal_url, "证书更新链接"},
        {NID_netscape_ca_policy_url, "颁发者政策链接"},
        {NID_netscape_ssl_server_name, "加密服务器名称"},
        {NID_netscape_comment, "注释"},
    };
    for (const auto &l : labels) {
        if (l.first == nid)
            return QString::fromUtf8(l.second);
    }
    return nidLongName(nid);
}

QPixmap picture(const char *name)
{
    std::unique_ptr<QPixmap> p(loadPixmap(name));
    return p ? *p : QPixmap();
}

// Keywords of the selected rows, "critical" first when asked for and
// anything is selected.
QString selectedWords(QListWidget *list, const QStringList &words, bool critical)
{
    QStringList parts;
    for (int i = 0; i < list->count() && i < words.size(); i++) {
        if (list->item(i)->isSelected())
            parts << words.at(i);
    }
    if (critical && !parts.isEmpty())
        parts.prepend("critical");
    return parts.join(", ");
}

QStringList wordList(const char *const *words, int n)
{
    QStringList l;
    for (int i = 0; i < n; i++)
        l << QString::fromLatin1(words[i]);
    return l;
}

} // namespace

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
    extDNlist->setColumnCount(2);
    extDNlist->setHorizontalHeaderLabels({"类型", "内容"});
    extDNlist->horizontalHeader()->setStretchLastSection(true);
    setWindowTitle(MessageBox::programTitle);
    nsImg->setPixmap(picture("netscape.png"));

    serialNr->setValidator(
        new QRegularExpressionValidator(QRegularExpression("[0-9a-fA-F]*"), serialNr));
    // A self-signed certificate gets an unpredictable serial unless the
    // operator types one: "1" for every new root makes issuer and serial
    // collide across roots of the same name.
    serialNr->setText(randomSerialText());
    // The internal name becomes a record name, which holds 79 bytes.
    description->setValidator(new NameLengthValidator(MAX_NAME_BYTES, description));

    newKeyDone(QString());

    const QStringList reqs = sources ? sources->requestNames() : QStringList();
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
            if (signerUsable(sources->findSigner(name)))
                signers << name;
        }
    }
    if (signers.isEmpty())
        foreignSignRB->setEnabled(false);
    else
        certList->addItems(signers);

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

    QLineEdit *const fields[7] = {countryName,      stateOrProvinceName,   localityName,
                                  organisationName, organisationalUnitName, commonName,
                                  emailAddress};
    for (int i = 0; i < 7; i++)
        nameEdits[i] = fields[i];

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
    updateAuthKeyIdOption();
    tabWidget->setCurrentIndex(0);
    attrWidget->hide();

    // Return accepts the dialog through its checks, never another button.
    okButton->setDefault(true);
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
    reqWidget->hide();
    attrWidget->show();
    signerBox->setEnabled(false);
    timewidget->setEnabled(false);
    capt->setTextFormat(Qt::PlainText);
    capt->setText("生成证书申请");
    setHeaderImage(picture("bigcsr.png"));
    itemType = REQ_RECORD;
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
    const bool isNew = !t || t->getIntName() == "--";
    if (!isNew) {
        description->setText(t->getIntName());
        description->setEnabled(false);
    }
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

int NewX509::warn(const QString &text, bool three)
{
    QStringList buttons = {MessageBox::okText, "放弃(&A)"};
    if (three)
        buttons << "继续(&C)";
    // Esc maps to the first button: it keeps the operator in the form.
    return MessageBox::ask(this, QMessageBox::Warning, text, buttons, QString(), 0);
}

// ---- subject ----------------------------------------------------------------

void NewX509::buildSubject(x509name &into)
{
    for (int i = 0; i < 7; i++)
        into.addEntryByNid(fixedNameNids[i], nameEdits[i]->text());
    for (int row = 0; row < extDNlist->rowCount(); row++) {
        const QTableWidgetItem *typeItem = extDNlist->item(row, 0);
        const QTableWidgetItem *valueItem = extDNlist->item(row, 1);
        const QString type = typeItem ? typeItem->text() : QString();
        const QString value = valueItem ? valueItem->text() : QString();
        ERR_set_mark();
        const int nid = OBJ_ln2nid(type.toLocal8Bit().constData());
        ERR_pop_to_mark();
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
        if (e.isEmpty())
            throw;
        if (mayThrow)
            throw;
        MessageBox::warning(this, e.getString());
        throw errorEx();
    }
    return name;
}

void NewX509::showSubject(const x509name &name)
{
    extDNlist->setRowCount(0);
    for (QLineEdit *e : nameEdits)
        e->setText(QString());
    int j = 0;
    for (int k = 0; k < name.entryCount(); k++) {
        const int nid = name.nidAt(k);
        const QStringList entry = name.entryList(k);
        while (j < 7) {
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
    extDNlist->setItem(row, 0, new QTableWidgetItem(extDNobj->currentText()));
    extDNlist->setItem(row, 1, new QTableWidgetItem(extDNname->text()));
}

void NewX509::on_extDNdel_clicked()
{
    const int row = extDNlist->currentRow();
    if (row >= 0)
        extDNlist->removeRow(row);
}

QString NewX509::missingMandatoryNames()
{
    if (mandatoryDn.isEmpty())
        return QString();
    QStringList wanted = mandatoryDn.split(',');
    x509name subject;
    if (fromReqCB->isChecked()) {
        if (pki_x509req *req = selectedRequest())
            subject = req->getSubject();
    } else {
        subject = subjectFromForm(true);
    }
    for (int k = 0; k < subject.entryCount(); k++)
        wanted.removeOne(nidShortName(subject.nidAt(k)));
    return wanted.join(",");
}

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
    return signerUsable(signer) ? signer : nullptr;
}

bool NewX509::signerUsable(pki_x509 *signer) const
{
    if (!signer || signer->isRevoked())
        return false;
    try {
        return signer->canSign() && signer->checkValidity() != -1;
    } catch (errorEx &) {
        return false;
    }
}

void NewX509::newKeyDone(const QString &name)
{
    allKeyNames = sources ? sources->privateKeyNames(true) : QStringList();
    unusedKeyNames = sources ? sources->privateKeyNames(false) : QStringList();
    const QStringList &shown = usedKeysToo->isChecked() ? allKeyNames : unusedKeyNames;
    keyList->clear();
    keyList->addItems(shown);
    QString wanted = name;
    if (wanted.isEmpty() && !shown.isEmpty())
        wanted = shown.first();
    keyList->setCurrentIndex(shown.indexOf(wanted));
}

void NewX509::on_usedKeysToo_toggled(bool on)
{
    const QString current = keyList->currentIndex() >= 0 ? keyList->currentText() : QString();
    const QStringList &shown = on ? allKeyNames : unusedKeyNames;
    keyList->clear();
    keyList->addItems(shown);
    keyList->setCurrentIndex(current.isEmpty() ? -1 : shown.indexOf(current));
}

void NewX509::updateDigestMode()
{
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
    clampedFrom = notBefore->toA1time();
    clampedTo = notAfter->toA1time();
    clamped = true;
    updateAuthKeyIdOption();
    if (!signer->getCaTemplate().isEmpty())
        selectTemplateName(signer->getCaTemplate());
}

void NewX509::on_applyTime_clicked()
{
    applyValidityRange(this, validNumber->text().toInt(), validRange->currentIndex(),
                       midnightCB->isChecked(), notBefore, notAfter);
}

void NewX509::presetSigner(pki_x509 *signer)
{
    if (!signer || !signerUsable(signer))
        return;
    const int at = certList->findText(signer->getIntName(), Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (at < 0)
        return;
    certList->setEnabled(true);
    certList->setCurrentIndex(at);
    foreignSignRB->setChecked(true);
}

void NewX509::presetSignerOrFirst(pki_x509 *preferred)
{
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
    reqList->setCurrentIndex(
        reqList->findText(req->getIntName(), Qt::MatchExactly | Qt::MatchCaseSensitive));
    on_fromReqCB_clicked();
}

// ---- templates --------------------------------------------------------------

int NewX509::listSelectionBits(QListWidget *list)
{
    int bits = 0;
    for (int i = 0; i < list->count(); i++) {
        if (list->item(i)->isSelected())
            bits |= 1 << (i % 32);
    }
    return bits;
}

void NewX509::selectListBits(QListWidget *list, int bits)
{
    for (int i = 0; i < list->count(); i++)
        list->item(i)->setSelected(bits & (1 << (i % 32)));
}

void NewX509::storeToTemplate(pki_temp *t)
{
    if (!t)
        return;
    // The subject first: a refused entry changes nothing of the template.
    const x509name subject = subjectFromForm(false);
    t->setIntName(description->text());
    t->xname = subject;
    t->subAltName = subAltName->text();
    t->issAltName = issAltName->text();
    t->crlDist = crlDist->text();
    t->authInfAcc = authInfoAccessText();
    t->nsComment = nsComment->text();
    t->nsBaseUrl = nsBaseUrl->text();
    t->nsRevocationUrl = nsRevocationUrl->text();
    t->nsCARevocationUrl = nsCARevocationUrl->text();
    t->nsRenewalUrl = nsRenewalUrl->text();
    t->nsCaPolicyUrl = nsCaPolicyUrl->text();
    t->nsSslServerName = nsSslServerName->text();
    t->nsCertType = listSelectionBits(nsCertType);
    t->caType = basicCA->currentIndex();
    t->bcCritical = bcCritical->isChecked();
    t->kuCritical = kuCritical->isChecked();
    t->ekuCritical = ekuCritical->isChecked();
    t->subKey = subKey->isChecked();
    t->authKey = authKey->isChecked();
    t->keyUsage = listSelectionBits(keyUsage);
    t->extKeyUsage = listSelectionBits(ekeyUsage);
    t->validNumber = validNumber->text().toInt();
    t->validRange = validRange->currentIndex();
    t->pathLen = basicPath->text().toInt();
    t->validMidnight = midnightCB->isChecked();
}

void NewX509::loadFromTemplate(pki_temp *t)
{
    if (!t)
        return;
    showSubject(t->xname);
    subAltName->setText(t->subAltName);
    issAltName->setText(t->issAltName);
    crlDist->setText(t->crlDist);
    // A template without access information leaves none behind from the
    // one applied before.
    authInfAcc->clear();
    setAuthInfoAccessText(t->authInfAcc);
    nsComment->setText(t->nsComment);
    nsBaseUrl->setText(t->nsBaseUrl);
    nsRevocationUrl->setText(t->nsRevocationUrl);
    nsCARevocationUrl->setText(t->nsCARevocationUrl);
    nsRenewalUrl->setText(t->nsRenewalUrl);
    nsCaPolicyUrl->setText(t->nsCaPolicyUrl);
    nsSslServerName->setText(t->nsSslServerName);
    selectListBits(nsCertType, t->nsCertType);
    basicCA->setCurrentIndex(t->caType);
    bcCritical->setChecked(t->bcCritical);
    kuCritical->setChecked(t->kuCritical);
    ekuCritical->setChecked(t->ekuCritical);
    subKey->setChecked(t->subKey);
    authKey->setChecked(t->authKey);
    selectListBits(keyUsage, t->keyUsage);
    selectListBits(ekeyUsage, t->extKeyUsage);
    validNumber->setText(QString::number(t->validNumber));
    validRange->setCurrentIndex(t->validRange);
    midnightCB->setChecked(t->validMidnight);
    basicPath->setText(t->pathLen ? QString::number(t->pathLen) : QString());
    updateAuthKeyIdOption();
    notBefore->setNow();
    on_applyTime_clicked();

    // Raw values are put into the extension as they stand, unchecked: the
    // operator sees them and decides.
    const QStringList raw = rawExtensionTexts();
    if (!raw.isEmpty()) {
        const int answer = MessageBox::ask(
            this, QMessageBox::Warning,
            "模版中以下扩展项使用了未经检查的原始编码(DER:或ASN1:)：\n" + raw.join("\n") +
                "\n确认要使用这些扩展项吗？",
            {MessageBox::okText, MessageBox::cancelText}, QString(), 1);
        if (answer != 0) {
            for (QLineEdit *e : {subAltName, issAltName, crlDist, authInfAcc, nsComment,
                                 nsBaseUrl, nsRevocationUrl, nsCARevocationUrl, nsRenewalUrl,
                                 nsCaPolicyUrl, nsSslServerName}) {
                if (isRawValue(e->text()))
                    e->clear();
            }
        }
    }
}

bool NewX509::isRawValue(const QString &text)
{
    QString v = text.trimmed();
    if (v.startsWith("critical")) {
        const QString rest = v.mid(8).trimmed();
        if (rest.startsWith(','))
            v = rest.mid(1).trimmed();
    }
    return v.startsWith("DER:") || v.startsWith("ASN1:");
}

QStringList NewX509::rawExtensionTexts() const
{
    QStringList raw;
    for (QLineEdit *e : {subAltName, issAltName, crlDist, authInfAcc, nsComment, nsBaseUrl,
                         nsRevocationUrl, nsCARevocationUrl, nsRenewalUrl, nsCaPolicyUrl,
                         nsSslServerName}) {
        if (isRawValue(e->text()))
            raw << e->text();
    }
    return raw;
}

void NewX509::presetTemplate(pki_temp *t)
{
    loadFromTemplate(t);
    selectTemplate(t);
    tempList->setEnabled(false);
}

void NewX509::selectTemplate(pki_temp *t)
{
    if (t)
        selectTemplateName(t->getIntName());
}

void NewX509::selectTemplateName(const QString &name)
{
    if (!tempList->isEnabled())
        return;
    const int at = tempList->findText(name, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (at >= 0)
        tempList->setCurrentIndex(at);
}

void NewX509::on_applyTemplate_clicked()
{
    if (!tempList->isEnabled() || tempList->currentText().isEmpty() || !sources)
        return;
    try {
        std::unique_ptr<pki_temp> t = sources->templateCopy(tempList->currentText());
        if (t)
            loadFromTemplate(t.get());
    } catch (errorEx &e) {
        MessageBox::warning(this, e.getString());
    }
}

// ---- extension context and builders -----------------------------------------

void NewX509::setExtContext(pki_x509 *subject, pki_x509 *issuer, pki_x509req *req)
{
    X509V3_set_ctx(&extCtx, issuer ? issuer->getCert() : nullptr,
                   subject ? subject->getCert() : nullptr, req ? req->getReq() : nullptr,
                   nullptr, 0);
    // A self-signed certificate identifies its authority by its own key:
    // the identifier is derived from that key, not looked up in an
    // extension the certificate does not carry yet.
    if (issuer && issuer == subject) {
        if (EVP_PKEY *pub = X509_get0_pubkey(subject->getCert()))
            X509V3_set_issuer_pkey(&extCtx, pub);
    }
}

x509ext NewX509::makeExt(int nid, const QString &text, bool withContext) const
{
    x509ext ext;
    if (text.isEmpty())
        return ext;
    // Only what this build queues may become its error message.
    ERR_clear_error();
    X509V3_CTX ctx = extCtx;
    ext.create(nid, text, withContext ? &ctx : nullptr);
    const QStringList errors = drainOpensslErrors(false);
    if (!ext.isValid()) {
        QString msg = "扩展项" + nidLongName(nid) + "无法生成：\n'" + text + "'";
        if (!errors.isEmpty())
            msg += "\n" + errors.join("\n");
        throw errorEx(msg);
    }
    // The library copies the bytes of such a value as they are, and
    // verifiers refuse an IA5String holding anything beyond ASCII.
    const QStringList nonAscii = ext.nonAsciiIA5();
    if (!nonAscii.isEmpty()) {
        QString msg = "“" + fieldLabel(nid) + "”中的'" + nonAscii.join("', '") +
                      "'含有非ASCII字符：这一项只能使用ASCII字符";
        const bool domain = std::any_of(nonAscii.cbegin(), nonAscii.cend(), [](const QString &v) {
            return v.startsWith("DNS:") || v.startsWith("email:") || v.startsWith("URI:");
        });
        msg += domain ? "，国际化域名请写成以“xn--”开头的形式。" : "。";
        throw errorEx(msg);
    }
    return ext;
}

x509ext NewX509::makeAltName(int nid, const QString &text, const QString &dropInRequest) const
{
    QString value = text;
    if (itemType == REQ_RECORD) {
        QStringList items = text.split(',');
        items.removeAll(dropInRequest);
        value = items.join(",");
    }
    x509ext ext = makeExt(nid, value, true);
    // "email:copy" of a subject without mail address (or "issuer:copy" of
    // an issuer without alternative names) gives an empty name list, which
    // is no valid extension: there is then nothing to state.
    if (ext.isValid()) {
        auto *names = static_cast<GENERAL_NAMES *>(ext.d2i());
        const bool empty = names && sk_GENERAL_NAME_num(names) == 0;
        GENERAL_NAMES_free(names);
        if (empty)
            return x509ext();
    }
    return ext;
}

x509ext NewX509::buildBasicConstraints()
{
    const int type = basicCA->currentIndex();
    if (type != 1 && type != 2)
        return x509ext();
    QStringList parts;
    if (bcCritical->isChecked())
        parts << "critical";
    parts << (type == 1 ? "CA:TRUE" : "CA:FALSE");
    // A path length means something only for a CA. Verifiers take a
    // negative one for none at all or for a huge one; templates keep it
    // as a signed 32-bit number.
    if (type == 1 && !basicPath->text().isEmpty()) {
        bool ok = false;
        const int pathLen = basicPath->text().trimmed().toInt(&ok, 10);
        if (!ok || pathLen < 0)
            throw errorEx("“路径层数”'" + basicPath->text() + "'无效：请填写0到" +
                          QString::number(std::numeric_limits<int>::max()) +
                          "之间的整数，留空则不限层数(扩展项" +
                          nidLongName(NID_basic_constraints) + ")。");
        parts << "pathlen:" + QString::number(pathLen);
    }
    return makeExt(NID_basic_constraints, parts.join(", "), false);
}

x509ext NewX509::buildSubjectKeyId()
{
    if (!subKey->isChecked())
        return x509ext();
    return makeExt(NID_subject_key_identifier, "hash", true);
}

x509ext NewX509::buildAuthorityKeyId()
{
    if (!authKey->isChecked() || !authKey->isEnabled())
        return x509ext();
    return makeExt(NID_authority_key_identifier,
                   foreignSignRB->isChecked() ? "keyid,issuer:always" : "keyid:always", true);
}

x509ext NewX509::buildKeyUsage()
{
    return makeExt(NID_key_usage,
                   selectedWords(keyUsage, wordList(keyUsageWords, 9), kuCritical->isChecked()),
                   false);
}

x509ext NewX509::buildExtKeyUsage()
{
    QStringList words;
    for (int nid : ekuNids)
        words << nidShortName(nid);
    return makeExt(NID_ext_key_usage, selectedWords(ekeyUsage, words, ekuCritical->isChecked()),
                   false);
}

x509ext NewX509::buildSubjectAltName()
{
    return makeAltName(NID_subject_alt_name, subAltName->text(), "email:copy");
}

x509ext NewX509::buildIssuerAltName()
{
    return makeAltName(NID_issuer_alt_name, issAltName->text(), "issuer:copy");
}

x509ext NewX509::buildCrlDistPoint()
{
    return makeExt(NID_crl_distribution_points, crlDist->text(), false);
}

x509ext NewX509::buildAuthInfoAccess()
{
    // A certificate must not mark this extension critical, and the
    // library reads a "critical" item as a location without a method.
    if (authInfAcc->text().split(',').first().trimmed() == "critical")
        throw errorEx("颁发者信息访问扩展项不能标为严格的(critical)，请在“颁发者信息访问”中删去“critical,”。");
    return makeExt(NID_info_access, authInfoAccessText(), false);
}

x509extList NewX509::buildNetscapeExts()
{
    x509extList list;
    list << makeExt(NID_netscape_cert_type,
                    selectedWords(nsCertType, wordList(nsCertTypeWords, 7), false), false);
    const std::pair<int, QLineEdit *> texts[] = {
        {NID_netscape_base_url, nsBaseUrl},
        {NID_netscape_revocation_url, nsRevocationUrl},
        {NID_netscape_ca_revocation_url, nsCARevocationUrl},
        {NID_netscape_renewal_url, nsRenewalUrl},
        {NID_netscape_ca_policy_url, nsCaPolicyUrl},
        {NID_netscape_ssl_server_name, nsSslServerName},
        {NID_netscape_comment, nsComment},
    };
    for (const auto &t : texts)
        list << makeExt(t.first, t.second->text(), false);
    return list;
}

x509extList NewX509::buildAllExtensions()
{
    x509extList list;
    list << buildBasicConstraints() << buildSubjectKeyId() << buildAuthorityKeyId()
         << buildKeyUsage() << buildExtKeyUsage() << buildSubjectAltName()
         << buildIssuerAltName() << buildCrlDistPoint() << buildAuthInfoAccess();
    list << buildNetscapeExts();
    return list;
}

QString NewX509::authInfoAccessText() const
{
    const QString location = authInfAcc->text().trimmed();
    const int at = aiaOid->currentIndex();
    if (location.isEmpty() || at < 0 || at >= aiaNids.size())
        return QString();
    // Every location carries the access method: the library reads each
    // comma-separated item as one "method;location" description.
    const QString method = nidShortName(aiaNids.at(at));
    QStringList items;
    for (const QString &item : location.split(','))
        items << method + ";" + item.trimmed();
    return items.join(",");
}

void NewX509::setAuthInfoAccessText(const QString &text)
{
    // "method;location", several such items of one method as
    // authInfoAccessText() writes them, or the older form that names the
    // method once and then lists further locations without it.
    int nid = NID_undef;
    bool haveMethod = false;
    QStringList locations;
    for (const QString &raw : text.split(',')) {
        const QString item = raw.trimmed();
        const QStringList parts = item.split(';');
        if (parts.size() == 1 && haveMethod && item.contains(':')) {
            locations << item;
            continue;
        }
        if (parts.size() != 2)
            return;
        ERR_set_mark();
        const int n = OBJ_sn2nid(parts.at(0).trimmed().toLocal8Bit().constData());
        ERR_pop_to_mark();
        if (haveMethod && n != nid)
            return;
        nid = n;
        haveMethod = true;
        locations << parts.at(1).trimmed();
    }
    const int at = aiaNids.lastIndexOf(nid);
    if (at >= 0)
        aiaOid->setCurrentIndex(at);
    authInfAcc->setText(locations.join(","));
}

// ---- extension editors ------------------------------------------------------

void NewX509::editExtensionText(QLineEdit *field, const QString &types, int nid)
{
    pki_x509 scratch(QString(""));
    try {
        if (fromReqCB->isChecked()) {
            if (pki_x509req *req = selectedRequest())
                scratch.setSubject(req->getSubject());
        } else {
            x509name subject;
            try {
                buildSubject(subject);
            } catch (errorEx &e) {
                // Only the check inside the editor uses the subject; the
                // entries that could be read serve for it.
                MessageBox::warning(this, e.getString());
            }
            scratch.setSubject(subject);
        }
    } catch (errorEx &e) {
        MessageBox::warning(this, e.getString());
    }
    pki_x509 *issuer = &scratch;
    if (foreignSignRB->isChecked()) {
        if (pki_x509 *signer = selectedSigner())
            issuer = signer;
    }
    v3ext dlg(this);
    if (nid == NID_info_access && aiaOid->currentIndex() >= 0 &&
        aiaOid->currentIndex() < aiaNids.size())
        dlg.setAccessMethod(nidShortName(aiaNids.at(aiaOid->currentIndex())));
    if (!dlg.setTarget(field, types.split(','), nid, issuer->getCert(), scratch.getCert())) {
        MessageBox::warning(this, "这段文本无法拆分为逐项内容，请直接在输入框中修改：\n'" +
                                      field->text() + "'");
        return;
    }
    dlg.exec();
}

void NewX509::on_editSubAlt_clicked()
{
    const QString types = itemType == REQ_RECORD ? QString(altNameTypes)
                                                 : QString("email:copy,") + altNameTypes;
    editExtensionText(subAltName, types, NID_subject_alt_name);
}

void NewX509::on_editIssAlt_clicked()
{
    const QString types = itemType == REQ_RECORD ? QString(altNameTypes)
                                                 : QString("issuer:copy,") + altNameTypes;
    editExtensionText(issAltName, types, NID_issuer_alt_name);
}

void NewX509::on_editCrlDist_clicked()
{
    editExtensionText(crlDist, "URI", NID_crl_distribution_points);
}

void NewX509::on_editAuthInfAcc_clicked()
{
    editExtensionText(authInfAcc, "email,RID,URI,DNS,IP", NID_info_access);
}

// ---- serial -----------------------------------------------------------------

QString NewX509::randomSerialText()
{
    unsigned char buf[16];
    if (RAND_bytes(buf, sizeof buf) != 1)
        throw errorEx("随机数生成失败");
    // Positive and of full length: the top bit clear, the next one set.
    buf[0] = (buf[0] & 0x7f) | 0x40;
    return QString::fromLatin1(QByteArray(reinterpret_cast<char *>(buf), sizeof buf).toHex().toUpper());
}

QString NewX509::checkedSerialText() const
{
    QString digits = serialNr->text();
    while (digits.startsWith('0'))
        digits.remove(0, 1);
    if (digits.isEmpty())
        throw errorEx("序列号不能为空，也不能为零，请输入一个十六进制的序列号。");
    // At most 20 bytes, and the top bit of a 20-byte one clear.
    if (digits.size() > 40 || (digits.size() == 40 && digits.at(0) > QChar('7')))
        throw errorEx("序列号不能超过20个字节，请输入一个较短的序列号。");
    return serialNr->text();
}

// ---- checks at OK -----------------------------------------------------------

bool NewX509::serialInUse(const x509name &issuer, const a1int &serial, const pki_x509 *signer)
{
    const QString holder = sources ? sources->serialHolder(issuer, serial) : QString();
    if (holder.isEmpty())
        return false;
    // One issuer name, one serial: two certificates sharing them stand for
    // each other in every chain and revocation list.
    const QString text =
        signer ? "颁发者'" + signer->getIntName() + "'签发的下一个序列号 " + serial.toHex() +
                     " 已被同一颁发者名称下的证书'" + holder +
                     "'使用。\n请在该颁发者的“颁发者功能”→“属性”中调高签名用的下一个序列号。"
               : "序列号 " + serial.toHex() + " 已被证书'" + holder +
                     "'使用，它的颁发者名称与新证书的相同。\n请输入另一个序列号。";
    if (warn(text, false) == 1) {
        reject();
    } else if (!signer) {
        tabWidget->setCurrentWidget(tab_0);
        serialNr->setFocus();
    }
    return true;
}

x509extList NewX509::trialBuild()
{
    const X509V3_CTX saved = extCtx;
    struct Restore {
        X509V3_CTX &ctx;
        const X509V3_CTX &saved;
        ~Restore() { ctx = saved; }
    } restore{extCtx, saved};

    if (itemType == TEMP_RECORD) {
        // No key and no issuer yet: the library checks the texts and lets
        // the key-dependent values stand in.
        X509V3_set_ctx(&extCtx, nullptr, nullptr, nullptr, nullptr, X509V3_CTX_TEST);
        buildAllExtensions();
        return x509extList();
    }
    if (itemType == REQ_RECORD) {
        pki_key *key = selectedKey();
        pki_x509req req(QString("trial"));
        if (key && key->getPublicKey())
            X509_REQ_set_pubkey(req.getReq(), key->getPublicKey());
        req.setSubject(subjectFromForm(true));
        setExtContext(nullptr, nullptr, &req);
        buildAllExtensions();
        return x509extList();
    }
    pki_x509 cert(QString("trial"));
    pki_x509req *req = fromReqCB->isChecked() ? selectedRequest() : nullptr;
    std::unique_ptr<pki_key> reqKey;
    x509extList exts;
    if (req) {
        cert.setSubject(req->getSubject());
        reqKey.reset(req->getPubKey());
        if (reqKey)
            cert.setPubKey(reqKey.get());
        if (copyReqExtCB->isChecked()) {
            exts = req->getExtensions();
            for (const x509ext &e : exts)
                cert.addExtension(e);
        }
    } else {
        cert.setSubject(subjectFromForm(true));
        if (pki_key *key = selectedKey())
            cert.setPubKey(key);
    }
    pki_x509 *signer = foreignSignRB->isChecked() ? selectedSigner() : nullptr;
    cert.setIssuer(signer ? signer->getSubject() : cert.getSubject());
    setExtContext(&cert, signer ? signer : &cert, nullptr);
    const x509extList replaced = exts.merge(buildAllExtensions());
    for (const x509ext &e : exts)
        cert.addExtension(e);
    return replaced;
}

void NewX509::on_okButton_clicked()
{
    // 1. The subject as the library will take it.
    try {
        subjectFromForm(true);
    } catch (errorEx &e) {
        if (warn(e.getString(), false) == 1)
            reject();
        return;
    }
    // A certificate or request names someone: never an empty subject.
    if (itemType == CERT_RECORD || itemType == REQ_RECORD) {
        if (itemType == CERT_RECORD && fromReqCB->isChecked()) {
            pki_x509req *req = selectedRequest();
            if (req && req->getSubject().entryCount() == 0) {
                if (warn("所选证书申请的主题为空，不能签发：证书的主题至少要有一项身份信息。",
                         false) == 1)
                    reject();
                return;
            }
        } else if (subjectFromForm(true).entryCount() == 0) {
            const int answer = warn("主题为空：请在“主题”页至少填写一项身份信息，"
                                    "通常是“公开名称”。",
                                    false);
            if (answer == 1) {
                reject();
            } else {
                tabWidget->setCurrentWidget(tab_1);
                commonName->setFocus();
            }
            return;
        }
    }
    // 2. A name for the new item.
    if (description->text().isEmpty() && !fromReqCB->isChecked()) {
        if (commonName->text().isEmpty()) {
            if (warn("内部名称和公开名称都为空白，请至少填写其中一项。", false) == 1)
                reject();
            return;
        }
        description->setText(cutUtf8(commonName->text(), MAX_NAME_BYTES));
    }
    // 3. Something to sign with: a key this wizard asked for counts only
    // once it is made, or the item would get whichever key is selected.
    if (itemType != TEMP_RECORD && !fromReqCB->isChecked() && sources &&
        sources->keyPendingFor(this)) {
        if (warn("新的私钥还在生成中，请等它生成完毕(状态栏中的进度条消失)后再确认。", false) == 1)
            reject();
        return;
    }
    const bool haveKey = keyList->currentIndex() >= 0 || !keyList->isEnabled() ||
                         !privKeyBox->isEnabled() || fromReqCB->isChecked() ||
                         itemType == TEMP_RECORD;
    if (!haveKey || (itemType != TEMP_RECORD && !fromReqCB->isChecked() && !selectedKey())) {
        if (warn("未选择签署用的私钥。", false) == 1)
            reject();
        return;
    }
    if (itemType != TEMP_RECORD) {
        const QString missing = missingMandatoryNames();
        if (!missing.isEmpty()) {
            const int answer = warn(
                "以下身份名称为空白，但在选项中被设为必须填写：\n" + missing, true);
            if (answer == 1)
                reject();
            if (answer != 2)
                return;
        }
    }
    // 4. Dates: the end may not precede the start.
    if (itemType != REQ_RECORD) {
        const a1time from = notBefore->toA1time();
        const a1time to = notAfter->toA1time();
        if (from > to) {
            if (warn("失效日期早于生效日期，请修改有效期。", false) == 1)
                reject();
            return;
        }
    }
    if (itemType == CERT_RECORD) {
        // 5. What is signed and who signs it.
        if (fromReqCB->isChecked()) {
            pki_x509req *req = selectedRequest();
            if (!req || req->verify() != 1) {
                if (warn("所选证书申请的签名无法验证，不能签发此申请。", false) == 1)
                    reject();
                return;
            }
        }
        if (foreignSignRB->isChecked()) {
            pki_x509 *signer = selectedSigner();
            if (!signer) {
                if (warn("所选的颁发者证书已失效或已被吊销，不能用于签发。", false) == 1)
                    reject();
                return;
            }
            if (notBefore->toA1time() < signer->getNotBefore() ||
                notAfter->toA1time() > signer->getNotAfter()) {
                const int answer =
                    warn("有效期超出了颁发者证书的有效期，是否仍要继续？", true);
                if (answer == 1)
                    reject();
                if (answer != 2)
                    return;
            }
            if (sources && serialInUse(signer->getSubject(), sources->nextSerial(signer), signer))
                return;
        } else {
            a1int serial;
            try {
                serial.setHex(checkedSerialText());
            } catch (errorEx &e) {
                if (warn(e.getString(), false) == 1)
                    reject();
                return;
            }
            // A new root issues under its own subject.
            pki_x509req *req = fromReqCB->isChecked() ? selectedRequest() : nullptr;
            if (serialInUse(req ? req->getSubject() : subjectFromForm(true), serial, nullptr))
                return;
        }
    }
    // 6. The extensions, built as the list will build them.
    x509extList replaced;
    try {
        replaced = trialBuild();
    } catch (errorEx &e) {
        if (!e.isEmpty() && warn(e.getString(), false) == 1)
            reject();
        return;
    }
    // 7. What of the request's extensions the form's settings take the
    // place of: lists are joined, single values cannot be.
    if (!replaced.isEmpty()) {
        QStringList lines;
        for (const x509ext &e : replaced)
            lines << nidLongName(e.getNid()) + (e.isCritical() ? " (critical)" : "") + ": " +
                         e.getValueText().trimmed();
        const int answer = warn("证书申请中的以下扩展项将被本向导中的设置取代，不会保留在证书中：\n" +
                                    lines.join("\n") + "\n是否仍要继续？",
                                true);
        if (answer == 1)
            reject();
        if (answer != 2)
            return;
    }
    accept();
}
