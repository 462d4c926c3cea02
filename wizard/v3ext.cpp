#include "v3ext.h"

#include <QHeaderView>
#include <QLineEdit>
#include <QTableWidgetItem>

#include <openssl/err.h>

#include "MessageBox.h"
#include "opensslErrors.h"
#include "x509ext.h"

v3ext::v3ext(QWidget *parent)
    : QDialog(parent), target(nullptr), nid(NID_undef), accessMethod("OCSP")
{
    setupUi(this);
    tableWidget->setColumnCount(2);
    tableWidget->setHorizontalHeaderLabels({"类型", "内容"});
    tableWidget->horizontalHeader()->setStretchLastSection(true);
    setWindowTitle(MessageBox::programTitle);
    X509V3_set_ctx(&extCtx, nullptr, nullptr, nullptr, nullptr, 0);
}

v3ext::~v3ext() = default;

bool v3ext::setTarget(QLineEdit *field, const QStringList &types, int n, X509 *issuer,
                      X509 *subject)
{
    type->addItems(types);
    nid = n;
    target = field;
    // Authority information access is never critical in a certificate:
    // no box offers it.
    critical->setVisible(nid != NID_info_access);
    critical->setChecked(false);
    X509V3_set_ctx(&extCtx, issuer, subject, nullptr, nullptr, 0);
    return !field || addEntries(field->text());
}

bool v3ext::addEntries(const QString &text)
{
    if (text.isEmpty())
        return true;
    QStringList parts = text.split(',');
    bool crit = false;
    if (parts.first().trimmed() == "critical") {
        // Not for an extension that must not be critical: the operator
        // sees the text and takes the mark out by hand.
        if (nid == NID_info_access)
            return false;
        crit = true;
        parts.removeFirst();
    }
    for (const QString &part : parts) {
        if (!part.contains(':'))
            return false;
    }
    critical->setChecked(crit);
    for (const QString &part : parts)
        addEntryRow(part);
    return true;
}

bool v3ext::addEntryRow(const QString &entry)
{
    const int colon = entry.indexOf(':');
    if (colon < 0)
        return false;
    const int row = tableWidget->rowCount();
    tableWidget->setRowCount(row + 1);
    tableWidget->setItem(row, 0, new QTableWidgetItem(entry.left(colon)));
    tableWidget->setItem(row, 1, new QTableWidgetItem(entry.mid(colon + 1)));
    return true;
}

QString v3ext::entriesText() const
{
    QStringList entries;
    for (int row = 0; row < tableWidget->rowCount(); row++) {
        const QTableWidgetItem *t = tableWidget->item(row, 0);
        const QTableWidgetItem *c = tableWidget->item(row, 1);
        const QString typeText = t ? t->text().trimmed() : QString();
        const QString content = c ? c->text().trimmed() : QString();
        entries << (typeText.contains(':') ? typeText : typeText + ":" + content);
    }
    if (entries.isEmpty())
        return QString();
    if (critical->isChecked() && nid != NID_info_access)
        entries.prepend("critical");
    return entries.join(",");
}

QString v3ext::checkedText() const
{
    const QString text = entriesText();
    if (nid != NID_info_access || text.isEmpty())
        return text;
    // Every location gets the access method, as the wizard builds it.
    QStringList items;
    for (const QString &item : text.split(','))
        items << (item == "critical" ? item : accessMethod + ";" + item);
    return items.join(",");
}

bool v3ext::checkEntries(bool showOk)
{
    const QString s = checkedText();
    ERR_clear_error();
    x509ext ext;
    X509V3_CTX ctx = extCtx;
    ext.create(nid, s, &ctx);
    const QStringList errors = drainOpensslErrors(false);
    // An empty table stands for no extension, which is valid; any text
    // must give an extension.
    if (!s.isEmpty() && (!ext.isValid() || !errors.isEmpty())) {
        QString msg = "设置无效\n'" + s + "'\n";
        for (const QString &e : errors)
            msg += e + "\n";
        MessageBox::ask(this, QMessageBox::Warning, msg, {MessageBox::okText});
        return false;
    }
    if (showOk) {
        MessageBox::ask(this, QMessageBox::Information,
                        "设置有效：\n'" + ext.getValueText() + "'", {MessageBox::okText});
    }
    return true;
}

void v3ext::on_delEntry_clicked()
{
    const int row = tableWidget->currentRow();
    if (row >= 0)
        tableWidget->removeRow(row);
}

void v3ext::on_addEntry_clicked()
{
    const QString t = type->currentText();
    if (t.contains(':')) {
        addEntryRow(t);
        return;
    }
    // The library splits its text at every comma: a content holding one
    // would come back as two entries.
    if (value->text().contains(',')) {
        MessageBox::ask(this, QMessageBox::Warning, "内容中不能含有逗号。",
                        {MessageBox::okText});
        return;
    }
    addEntryRow(t + ":" + value->text());
}

void v3ext::on_apply_clicked()
{
    // An invalid text keeps the editor open with every entry as it is.
    if (!checkEntries(false))
        return;
    if (target)
        target->setText(entriesText());
    accept();
}

void v3ext::on_validate_clicked()
{
    checkEntries(true);
}
