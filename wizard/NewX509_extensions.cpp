// The wizard's extensions: the context they are built in, one builder per
// extension from the form's fields, and the editors of the text fields.
#include "NewX509.h"

#include <QLineEdit>
#include <QListWidget>

#include <openssl/err.h>
#include <openssl/objects.h>

#include <algorithm>
#include <limits>

#include "MessageBox.h"
#include "db_file.h"
#include "errorEx.h"
#include "opensslErrors.h"
#include "pki_x509.h"
#include "pki_x509req.h"
#include "v3ext.h"

// ---- word lists and labels --------------------------------------------------

namespace {

const char *const keyUsageWords[] = {"digitalSignature", "nonRepudiation", "keyEncipherment",
                                     "dataEncipherment", "keyAgreement",   "keyCertSign",
                                     "cRLSign",          "encipherOnly",   "decipherOnly"};

const char *const nsCertTypeWords[] = {"client", "server", "email", "objsign",
                                       "sslCA",  "emailCA", "objCA"};

const char *const altNameTypes = "email,RID,URI,DNS,IP,otherName";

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
    return NewX509::nidLongName(nid);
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
