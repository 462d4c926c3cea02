// The wizard's serial and its checks at OK: every choice checked, and the
// certificate built on trial, before the dialog is accepted.
#include "NewX509.h"

#include <openssl/rand.h>

#include "MessageBox.h"
#include "NewX509Builder.h"
#include "NewX509Sources.h"
#include "a1int.h"
#include "db_file.h"
#include "errorEx.h"
#include "pki_key.h"
#include "pki_x509.h"
#include "pki_x509req.h"
#include "utf8Cut.h"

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

int NewX509::warn(const QString &text, bool three)
{
    QStringList buttons = {MessageBox::okText, "放弃(&A)"};
    if (three)
        buttons << "继续(&C)";
    // Esc maps to the first button: it keeps the operator in the form.
    return MessageBox::ask(this, QMessageBox::Warning, text, buttons, QString(), 0);
}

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
    // The checks before made sure the request or key is there.
    NewX509Builder build(this);
    if (!build.readSubjectAndKey(true))
        return x509extList();
    pki_x509 cert(QString("trial"));
    build.setSubjectAndKey(&cert);
    return build.addIssuerAndExtensions(&cert,
                                        foreignSignRB->isChecked() ? selectedSigner() : nullptr);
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
