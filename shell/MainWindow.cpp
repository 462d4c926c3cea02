#include "MainWindow.h"

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QStandardPaths>

#include <cstring>

#include <openssl/crypto.h>

#include "MessageBox.h"
#include "errorEx.h"
#include "pass_info.h"
#include "ui_PassRead.h"
#include "ui_PassWrite.h"

QPixmap *MainWindow::bigKeyPixmap = nullptr;
QString MainWindow::workingDir;

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
{
}

void MainWindow::preparePrompt(QDialog *dlg, QLabel *image, QLabel *description, pass_info *p)
{
    if (bigKeyPixmap)
        image->setPixmap(*bigKeyPixmap);
    description->setText(p->getDescription());
    dlg->setWindowTitle(p->getTitle());
}

// A password must reach the library exactly as typed: one byte per
// character (Latin-1) for the database password and a key's own password,
// UTF-8 for files other programs read (pass_info::isUtf8), where the limit
// counts UTF-8 bytes. It may fill the whole buffer (callers that need a
// terminating zero pass one byte less); cutting it or turning characters
// into "?" would silently make a different password, so such a text is
// refused and the operator asked again.
bool MainWindow::acceptablePassword(const QString &text, int size, pass_info *p)
{
    QWidget *parent = p->getWidget();
    if (!p->isUtf8()) {
        for (QChar c : text) {
            if (c.unicode() > 0xff) {
                MessageBox::warning(parent, QString::fromUtf8(
                        "口令中含有不能使用的字符：只能使用西文（Latin-1）字符。"));
                return false;
            }
        }
    }
    QByteArray bytes = p->passwordBytes(text);
    const qsizetype len = bytes.size();
    OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
    if (len > size) {
        MessageBox::warning(parent, p->isUtf8()
                ? QString::fromUtf8("口令太长：最多只能有%1个字节（UTF-8）。").arg(size)
                : QString::fromUtf8("口令太长：最多只能有%1个字符。").arg(size));
        return false;
    }
    return true;
}

int MainWindow::copyPassword(const QString &text, char *buf, int size, pass_info *p)
{
    QByteArray bytes = p->passwordBytes(text);
    const int n = int(qMin(bytes.size(), qsizetype(size)));
    memset(buf, 0, size_t(size));
    memcpy(buf, bytes.constData(), size_t(n));
    OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
    return n;
}

int MainWindow::askPassword(char *buf, int size, int, void *userdata)
{
    pass_info *p = static_cast<pass_info *>(userdata);
    if (!buf || size <= 0 || !p)
        return -1;

    QDialog dlg(p->getWidget());
    Ui_PassRead ui;
    ui.setupUi(&dlg);
    preparePrompt(&dlg, ui.image, ui.description, p);
    for (;;) {
        if (dlg.exec() != QDialog::Accepted)
            return -1;
        QString text = ui.pass->text();
        if (acceptablePassword(text, size, p)) {
            const int n = copyPassword(text, buf, size, p);
            // No copy of the password stays in the dialog longer than needed.
            ui.pass->clear();
            return n;
        }
    }
}

int MainWindow::askNewPassword(char *buf, int size, int, void *userdata)
{
    pass_info *p = static_cast<pass_info *>(userdata);
    if (!buf || size <= 0 || !p)
        return -1;

    QDialog dlg(p->getWidget());
    Ui_PassWrite ui;
    ui.setupUi(&dlg);
    preparePrompt(&dlg, ui.image, ui.description, p);
    // Showing the dialog before exec() would keep it out of the modal
    // stack; exec() shows and activates it, and the first field has the
    // focus when it appears.
    ui.passA->setFocus();
    for (;;) {
        if (dlg.exec() != QDialog::Accepted)
            return -1;
        QString text = ui.passA->text();
        if (text != ui.passB->text()) {
            MessageBox::warning(p->getWidget(), QString::fromUtf8("口令不对"));
            continue;
        }
        if (acceptablePassword(text, size, p)) {
            const int n = copyPassword(text, buf, size, p);
            // No copy of the password stays in the dialog longer than needed.
            ui.passA->clear();
            ui.passB->clear();
            return n;
        }
    }
}

void MainWindow::showError(const errorEx &err)
{
    if (err.isEmpty())
        return;
    QString text = QString::fromUtf8("发生了以下错误：\n") + err.getString();
    QStringList buttons;
    buttons << MessageBox::okText << QString::fromUtf8("复制到剪贴板(&C)");
    // Esc closes the box like OK; only the button copies.
    if (MessageBox::ask(QApplication::activeWindow(), QMessageBox::Warning, text, buttons,
                        QString(), 0) == 1)
        QApplication::clipboard()->setText(text);
}

QString MainWindow::getWorkingDir()
{
    if (workingDir.isEmpty())
        workingDir = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    return workingDir;
}

void MainWindow::setWorkingDir(const QString &dir)
{
    workingDir = dir;
}
