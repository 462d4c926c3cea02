#include "PasswordPrompt.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>

#include <cstring>

#include <openssl/crypto.h>

#include "MainWindow.h"
#include "MessageBox.h"
#include "pass_info.h"
#include "ui_PassRead.h"
#include "ui_PassWrite.h"

// A prompt asked for by a file operation that names no window would
// otherwise float in the middle of the screen, away from the dialog or
// window the operator is working in.
QWidget *PasswordPrompt::promptParent(const pass_info *p)
{
    if (QWidget *w = p->getWidget())
        return w;
    if (QWidget *w = QApplication::activeModalWidget())
        return w;
    if (QWidget *w = QApplication::activeWindow())
        return w;
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (qobject_cast<MainWindow *>(w))
            return w;
    }
    return nullptr;
}

// A prompt whose caller named only the program gets the form's own title,
// so it is told apart from the main window.
void PasswordPrompt::preparePrompt(QDialog *dlg, QLabel *image, QLabel *description, pass_info *p)
{
    if (MainWindow::bigKeyPixmap)
        image->setPixmap(*MainWindow::bigKeyPixmap);
    description->setText(p->getDescription());
    if (!p->getTitle().isEmpty() && p->getTitle() != MainWindow::programTitle)
        dlg->setWindowTitle(p->getTitle());
}

// A password must reach the library exactly as typed: one byte per
// character (Latin-1) for the database password and a key's own password,
// UTF-8 for files other programs read (pass_info::isUtf8), where the limit
// counts UTF-8 bytes. It may fill the whole buffer (callers that need a
// terminating zero pass one byte less); cutting it or turning characters
// into "?" would silently make a different password, so such a text is
// refused and the operator asked again.
bool PasswordPrompt::acceptablePassword(const QString &text, int size, pass_info *p)
{
    QWidget *parent = promptParent(p);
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

int PasswordPrompt::copyPassword(const QString &text, char *buf, int size, pass_info *p)
{
    QByteArray bytes = p->passwordBytes(text);
    const int n = int(qMin(bytes.size(), qsizetype(size)));
    memset(buf, 0, size_t(size));
    memcpy(buf, bytes.constData(), size_t(n));
    OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
    return n;
}

int PasswordPrompt::askPassword(char *buf, int size, int, void *userdata)
{
    pass_info *p = static_cast<pass_info *>(userdata);
    if (!buf || size <= 0 || !p)
        return -1;

    QDialog dlg(promptParent(p));
    Ui_PassRead ui;
    ui.setupUi(&dlg);
    preparePrompt(&dlg, ui.image, ui.description, p);
    // However large the caller's buffer, a password asked for here never
    // exceeds what every reader of a file takes.
    const int limit = qMin(size, int(MAX_READ_PASS_LENGTH));
    for (;;) {
        if (dlg.exec() != QDialog::Accepted)
            return -1;
        QString text = ui.pass->text();
        if (acceptablePassword(text, limit, p)) {
            const int n = copyPassword(text, buf, size, p);
            // No copy of the password stays in the dialog longer than needed.
            ui.pass->clear();
            return n;
        }
    }
}

int PasswordPrompt::askNewPassword(char *buf, int size, int, void *userdata)
{
    pass_info *p = static_cast<pass_info *>(userdata);
    if (!buf || size <= 0 || !p)
        return -1;

    QDialog dlg(promptParent(p));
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
            MessageBox::warning(promptParent(p), QString::fromUtf8("口令不对"));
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
