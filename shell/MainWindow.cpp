#include "MainWindow.h"

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QStandardPaths>

#include <cstring>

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

// A password must reach the library exactly as typed, one byte per
// character. It may fill the whole buffer (callers that need a terminating
// zero pass one byte less); cutting it or turning characters into "?" would
// silently make a different password, so such a text is refused and the
// operator asked again.
bool MainWindow::acceptablePassword(const QString &text, int size, QWidget *parent)
{
    for (QChar c : text) {
        if (c.unicode() > 0xff) {
            MessageBox::warning(parent, QString::fromUtf8(
                    "口令中含有不能使用的字符：只能使用西文（Latin-1）字符。"));
            return false;
        }
    }
    if (text.size() > size) {
        MessageBox::warning(parent, QString::fromUtf8("口令太长：最多只能有%1个字符。")
                                    .arg(size));
        return false;
    }
    return true;
}

int MainWindow::copyPassword(const QString &text, char *buf, int size)
{
    QByteArray bytes = text.toLatin1();
    memset(buf, 0, size_t(size));
    memcpy(buf, bytes.constData(), size_t(bytes.size()));
    return int(bytes.size());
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
        if (acceptablePassword(text, size, p->getWidget()))
            return copyPassword(text, buf, size);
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
        if (acceptablePassword(text, size, p->getWidget()))
            return copyPassword(text, buf, size);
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
