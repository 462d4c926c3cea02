// The wizard's templates: its form stored into a template and filled from
// one, raw extension values confirmed, and the template chooser.
#include "NewX509.h"

#include <QLineEdit>
#include <QListWidget>

#include <memory>

#include "MessageBox.h"
#include "NewX509Sources.h"
#include "errorEx.h"
#include "pki_temp.h"

// ---- templates --------------------------------------------------------------

int NewX509::listSelectionBits(QListWidget *list)
{
    // Builds a mask with bit i set for each selected row i. Rows past 31 reuse bit i%32, so row 32
    // shares bit 0 with row 0. For example, rows 0 and 2 selected give 5.
    int bits = 0;
    for (int i = 0; i < list->count(); i++) {
        if (list->item(i)->isSelected())
            bits |= 1 << (i % 32);
    }
    return bits;
}

// Inverse of listSelectionBits: every row's selection is set from bit i%32, so rows missing from
// the mask are deselected rather than left as they were. For example, mask 5 selects rows 0 and 2
// and clears row 1.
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
    // The template's internal name is taken from the description field.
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
    // toInt yields 0 for empty or non-numeric text, so a blank validity number or path length is
    // stored as 0.
    t->validNumber = validNumber->text().toInt();
    t->validRange = validRange->currentIndex();
    t->pathLen = basicPath->text().toInt();
    t->validMidnight = midnightCB->isChecked();
}

void NewX509::loadFromTemplate(pki_temp *t)
{
    if (!t)
        return;
    // Every form field is overwritten from the template, so nothing typed before survives except
    // what the template leaves empty.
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
    // A path length of 0 loads as an empty field rather than "0", so a stored 0 and blank text
    // look the same.
    basicPath->setText(t->pathLen ? QString::number(t->pathLen) : QString());
    updateAuthKeyIdOption();
    // The start time is reset to now before the apply-time handler runs, so dates come from the
    // template's number and range, not from earlier form state.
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
        // Any answer other than OK (button index 0) clears only the fields holding raw values;
        // everything else loaded from the template stays.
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
    // A leading "critical" is dropped only when a comma follows it. So "critical, DER:01" counts
    // as raw, while "critical DER:01" keeps its prefix and does not.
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
    // Same eleven fields, in the same order, as the clearing loop in loadFromTemplate; texts are
    // collected untrimmed, as shown to the operator.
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
    // Order matters: selectTemplate must run before the chooser is disabled, because
    // selectTemplateName returns at once while tempList is disabled. Once disabled,
    // on_applyTemplate_clicked also does nothing, which locks the preset in.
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
    // The match is exact and case-sensitive; no match leaves the current choice unchanged.
    const int at = tempList->findText(name, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (at >= 0)
        tempList->setCurrentIndex(at);
}

void NewX509::on_applyTemplate_clicked()
{
    if (!tempList->isEnabled() || tempList->currentText().isEmpty() || !sources)
        return;
    try {
        // The form is filled from a copy owned here and freed at the end of the block; a null copy
        // changes nothing.
        std::unique_ptr<pki_temp> t = sources->templateCopy(tempList->currentText());
        if (t)
            loadFromTemplate(t.get());
    } catch (errorEx &e) {
        // An errorEx from copying or loading is shown as a warning instead of leaving the slot.
        MessageBox::warning(this, e.getString());
    }
}
