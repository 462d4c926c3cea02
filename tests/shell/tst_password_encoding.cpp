/*
 * Drives the password prompts through a real modal dialog and checks the bytes they write into a
 * caller's buffer. Each data row sets whether a new or an existing password is asked for, whether
 * the prompt encodes as UTF-8 or Latin-1, and the buffer size passed. It also gives the typed text
 * and the expected return value, bytes and warning. A timer fills in and accepts the first dialog
 * it finds and rejects any later one. An answerer installed through MessageBox records warning
 * texts instead of showing them.
 */
#include <QtTest>

#include <QApplication>
#include <QDialog>
#include <QLineEdit>

#include <cstring>
#include <vector>

#include "MainWindow.h"
#include "PasswordPrompt.h"
#include "MessageBox.h"
#include "pass_info.h"

// The bytes the password prompts hand over: Latin-1 for the database
// password and a key's own password, UTF-8 for files other programs read.
class tst_password_encoding : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void bytes_data();
    void bytes();

private:
    QStringList boxes;
};

void tst_password_encoding::init()
{
    boxes.clear();
    // Each warning text is collected for comparison in bytes() and answered with 0, so no box
    // waits for a user.
    MessageBox::setAnswerer([this](QMessageBox::Icon, const QString &text, const QStringList &) {
        boxes << text;
        return 0;
    });
}

void tst_password_encoding::cleanup()
{
    // Removing the answerer keeps later boxes out of this test's list.
    MessageBox::setAnswerer(nullptr);
}

void tst_password_encoding::bytes_data()
{
    QTest::addColumn<bool>("newPassword");
    QTest::addColumn<bool>("utf8");
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("result");      // -1: refused, then cancelled
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("warning");

    const QString accents = QString::fromUtf8("pässwörd");
    const QString chinese = QString::fromUtf8("口令");
    for (bool newPassword : { false, true }) {
        const QString n = newPassword ? "new " : "read ";
        // The "new " or "read " prefix runs every case against both prompts and keeps row names
        // unique.
        auto row = [&](const char *name) -> QTestData & {
            return QTest::newRow(qPrintable(n + name)) << newPassword;
        };
        row("Latin-1 accents") << false << 39 << accents << 8 << QByteArray("p\xe4ssw\xf6rd")
                               << QString();
        row("UTF-8 accents") << true << 39 << accents << 10
                             << QByteArray("p\xc3\xa4ssw\xc3\xb6rd") << QString();
        row("UTF-8 Chinese") << true << 39 << chinese << 6 << chinese.toUtf8() << QString();
        row("Chinese has no Latin-1 form") << false << 39 << chinese << -1 << QByteArray()
            << QString::fromUtf8("口令中含有不能使用的字符：只能使用西文（Latin-1）字符。");
        // 15 characters, 30 bytes: the limit counts bytes.
        row("UTF-8 too long in bytes") << true << 29 << QString(15, QChar(0xe4)) << -1
                                       << QByteArray()
                                       << QString::fromUtf8("口令太长：最多只能有29个字节（UTF-8）。");
        // The same 15 characters take 15 bytes in Latin-1, so they fit a size of 29 that their 30
        // UTF-8 bytes exceed.
        row("Latin-1 fits the same text") << false << 29 << QString(15, QChar(0xe4)) << 15
                                          << QByteArray(15, '\xe4') << QString();
    }
    // However large the buffer, a password typed for a file made elsewhere
    // stops where every reader's does.
    const QString cjk = QString(341, QChar(0x53e3)) + "x";
    // 341 three-byte characters plus "x" make exactly 1024 UTF-8 bytes; the next row's extra "y"
    // makes 1025 and is refused despite a size of 2048.
    QTest::newRow("read UTF-8 on the readers' limit")
        << false << true << 2048 << cjk << 1024 << cjk.toUtf8() << QString();
    QTest::newRow("read UTF-8 one byte past the readers' limit")
        << false << true << 2048 << cjk + "y" << -1 << QByteArray()
        << QString::fromUtf8("口令太长：最多只能有1024个字节（UTF-8）。");
}

void tst_password_encoding::bytes()
{
    QFETCH(bool, newPassword);
    QFETCH(bool, utf8);
    QFETCH(int, size);
    QFETCH(QString, typed);
    QFETCH(int, result);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, warning);

    QWidget window;
    window.show();
    pass_info p("title", "prompt", &window);
    p.setUtf8(utf8);
    // The 16 spare 'X' bytes past size let the test find the terminating NUL and see that a
    // refusal leaves the buffer untouched.
    std::vector<char> buf(size_t(size) + 16, 'X');

    // First dialog: type and accept; a dialog shown again is cancelled.
    int shown = 0;
    QTimer timer;
    // The dialog runs its own event loop, so only a timer can reach it while the prompt call
    // blocks.
    connect(&timer, &QTimer::timeout, this, [&] {
        QDialog *dlg = qobject_cast<QDialog *>(QApplication::activeModalWidget());
        if (!dlg || !dlg->isVisible())
            return;
        // A second dialog appears only after a refusal; rejecting it makes the prompt return -1.
        if (shown++ > 0) {
            dlg->reject();
            return;
        }
        for (QLineEdit *e : dlg->findChildren<QLineEdit *>())
            e->setText(typed);
        dlg->accept();
    });
    timer.start(5);
    const int r = newPassword ? PasswordPrompt::askNewPassword(buf.data(), size, 1, &p)
                              : PasswordPrompt::askPassword(buf.data(), size, 0, &p);
    QCOMPARE(r, result);
    QCOMPARE(boxes, warning.isEmpty() ? QStringList() : QStringList(warning));
    const QByteArray all(buf.data(), int(buf.size()));
    // An accepted password is NUL-terminated right after its r bytes, and only one dialog was
    // shown.
    if (r >= 0) {
        QCOMPARE(all.left(r), bytes);
        QCOMPARE(buf[size_t(r)], '\0');
        QCOMPARE(shown, 1);
    } else {
        QCOMPARE(all, QByteArray(all.size(), 'X'));
        QCOMPARE(shown, 2);
    }
}

QTEST_MAIN(tst_password_encoding)
#include "tst_password_encoding.moc"
