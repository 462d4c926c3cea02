/*
 * Drives the read and new-password prompts of PasswordPrompt through their real Qt dialogs.
 * DialogDriver polls for the active modal dialog and applies one scripted step to each dialog that
 * appears, while the MessageBox answerer set in init records box texts instead of showing them.
 * Each test calls a prompt synchronously, then checks the return value, the buffer bytes, that
 * every step was used, and which boxes appeared. The covered cases are accepting and cancelling,
 * size and Latin-1 refusals, retries after a mismatch, and the dialog's contents. The last tests
 * go through MainWindowBridge and ShellBridge and open files written by the openssl command line
 * with the same password.
 */
#include <QtTest>

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QTemporaryDir>

#include <cstring>
#include <functional>
#include <memory>

#include "MainWindow.h"
#include "PasswordPrompt.h"
#include "MainWindowBridge.h"
#include "MessageBox.h"
#include "TestFiles.h"
#include "errorEx.h"
#include "errorOf.h"
#include "opensslInit.h"
#include "pass_info.h"
#include "pki_key.h"
#include "pki_pkcs12.h"

// Runs one step on each modal dialog that comes up, in order. Every step
// must close the dialog, so a dialog shown again takes the next step.
class DialogDriver : public QObject
{
public:
    using Step = std::function<void(QDialog *)>;

    // Steps are taken in list order. The timer starts at once and keeps firing inside whatever
    // event loop runs later, including the one the prompt's dialog runs.
    explicit DialogDriver(QList<Step> s) : steps(std::move(s))
    {
        connect(&timer, &QTimer::timeout, this, [this] { poll(); });
        // A 5 ms poll finds a newly shown dialog quickly without spinning.
        timer.start(5);
    }
    // Every step was taken and no dialog came up beyond them.
    bool done() const { return steps.isEmpty() && extra == 0; }

private:
    void poll()
    {
        QDialog *dlg = qobject_cast<QDialog *>(QApplication::activeModalWidget());
        // A modal widget that is not a QDialog, or one not yet visible, is left for a later tick.
        if (!dlg || !dlg->isVisible())
            return;
        // Dialogs beyond the script are counted and rejected, so done() fails instead of the test
        // waiting forever.
        if (steps.isEmpty()) {
            extra++;
            dlg->reject();
            return;
        }
        // takeFirst gives each dialog its own step, so a prompt that reopens after a refusal or
        // mismatch gets the next step.
        Step step = steps.takeFirst();
        step(dlg);
        // A step that leaves the dialog open would hang the prompt.
        if (dlg->isVisible())
            dlg->reject();
    }

    // Steps still to be taken; done() needs it empty.
    QList<Step> steps;
    // Number of dialogs shown after the script ran out.
    int extra = 0;
    // Owned by the driver, so polling stops when the driver goes out of scope.
    QTimer timer;
};

// Selects askPassword or askNewPassword in runPrompt and in the data rows.
enum Prompt { readPrompt, newPrompt };
// okButton and returnKey accept the dialog; cancelButton and escapeKey make the prompts return -1,
// as the answer rows expect.
enum Action { okButton, returnKey, cancelButton, escapeKey };
// Needed so QTest::addColumn and QFETCH can carry these enums.
Q_DECLARE_METATYPE(Prompt)
Q_DECLARE_METATYPE(Action)

static QLineEdit *field(QDialog *dlg, const char *name)
{
    // Looks up by object name and returns null after a warning, so a renamed field shows up in the
    // log.
    QLineEdit *e = dlg->findChild<QLineEdit *>(name);
    if (!e)
        qWarning("no field %s", name);
    return e;
}

// Types a into the first field (and b into the repetition of the new
// password prompt), then leaves the dialog the way action says.
static DialogDriver::Step typeAnd(QString a, QString b, Action action)
{
    // The lambda captures by value because it runs later, from the driver's timer.
    return [a, b, action](QDialog *dlg) {
        QLineEdit *first = field(dlg, "pass");
        QLineEdit *last = first;
        // The read prompt has one field named "pass". The new-password prompt has "passA" and
        // "passB" instead, so a missing "pass" selects that layout.
        if (!first) {
            first = field(dlg, "passA");
            last = field(dlg, "passB");
            last->setText(b);
        }
        first->setText(a);
        switch (action) {
        case okButton:
            // PushButton1 accepts and PushButton2 cancels, matching the results the answer rows
            // expect for okButton and cancelButton.
            QTest::mouseClick(dlg->findChild<QPushButton *>("PushButton1"), Qt::LeftButton);
            break;
        case returnKey:
            // Return goes to the last field, which on the new-password prompt is the repetition.
            QTest::keyClick(last, Qt::Key_Return);
            break;
        case cancelButton:
            QTest::mouseClick(dlg->findChild<QPushButton *>("PushButton2"), Qt::LeftButton);
            break;
        case escapeKey:
            QTest::keyClick(dlg, Qt::Key_Escape);
            break;
        }
    };
}

// Both prompts share one signature, so data rows can run each case against both.
static int runPrompt(Prompt prompt, char *buf, int size, pass_info *p)
{
    return prompt == readPrompt ? PasswordPrompt::askPassword(buf, size, 0, p)
                                : PasswordPrompt::askNewPassword(buf, size, 1, p);
}

class tst_password_prompts : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void answer_data();
    void answer();
    void mismatchAsksAgainKeepingTexts();
    void mismatchThenCancel();
    void refused_data();
    void refused();
    void dialogShowsContext_data();
    void dialogShowsContext();
    void bridgeRoutesToPrompts();
    void showError();
    // Readers of files made elsewhere, through the real prompt.
    void filePasswordsOpen_data();
    void filePasswordsOpen();

private:
    // Holds plain.key and cert.pem from initTestCase, and each file made by filePasswordsOpen.
    QTemporaryDir dir;
    // Filled by the answerer installed in init; tests that expect no box check that it is empty.
    QStringList boxes;   // texts of the message boxes shown
    // Created fresh for each test and passed as the dialogs' parent; dialogShowsContext checks
    // that parent.
    QWidget *window = nullptr;
};

void tst_password_prompts::initTestCase()
{
    QVERIFY(opensslInit());
    QVERIFY(dir.isValid());
    // A single RSA key and self-signed certificate serve as input for every filePasswordsOpen row.
    QVERIFY(!TestFiles::runOpenssl({ "genrsa", "-out", "plain.key", "2048" }, dir.path()).isNull());
    QVERIFY(!TestFiles::runOpenssl({ "req", "-x509", "-new", "-key", "plain.key", "-subj",
                                     "/CN=Long Password", "-days", "3650", "-out", "cert.pem" },
                                   dir.path())
                 .isNull());
}

void tst_password_prompts::init()
{
    boxes.clear();
    // Returning 0 picks the first button. showError shows that 1 picks the second.
    MessageBox::setAnswerer([this](QMessageBox::Icon, const QString &text, const QStringList &) {
        boxes << text;
        return 0;
    });
    window = new QWidget;
    // Shown so the prompts have a visible parent window.
    window->show();
}

void tst_password_prompts::cleanup()
{
    // Cleared so a later test cannot call back into a lambda that captures this test's state.
    MessageBox::setAnswerer(nullptr);
    delete window;
    window = nullptr;
}

// The buffer holds 8 bytes. A result of n means n bytes were written, and -1 means the dialog was
// cancelled. The "pä$s" row is 4 characters and yields 4 Latin-1 bytes: p, 0xE4, $ and s.
void tst_password_prompts::answer_data()
{
    QTest::addColumn<Prompt>("prompt");
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<Action>("action");
    QTest::addColumn<int>("result");
    QTest::addColumn<QByteArray>("bytes");

    for (Prompt prompt : { readPrompt, newPrompt }) {
        const char *n = prompt == readPrompt ? "read " : "new ";
        auto row = [n](const char *name) -> QTestData & { return QTest::newRow(qPrintable(QString(n) + name)); };
        row("ok") << prompt << "secret" << "secret" << okButton << 6 << QByteArray("secret");
        row("return") << prompt << "secret" << "secret" << returnKey << 6 << QByteArray("secret");
        row("cancel") << prompt << "secret" << "secret" << cancelButton << -1 << QByteArray();
        row("escape") << prompt << "secret" << "secret" << escapeKey << -1 << QByteArray();
        // An empty entry is accepted and returns 0, so it is distinct from a cancel.
        row("empty") << prompt << "" << "" << okButton << 0 << QByteArray();
        row("latin-1") << prompt << QString::fromUtf8("pä$s") << QString::fromUtf8("pä$s")
                       << okButton << 4 << QByteArray("p\xe4$s");
        // Exactly 8 characters fill the buffer and leave no room for a terminator; the result is
        // still 8.
        row("longest") << prompt << "12345678" << "12345678" << okButton << 8 << QByteArray("12345678");
        row("blanks kept") << prompt << " a b " << " a b " << okButton << 5 << QByteArray(" a b ");
    }
}

void tst_password_prompts::answer()
{
    QFETCH(Prompt, prompt);
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(Action, action);
    QFETCH(int, result);
    QFETCH(QByteArray, bytes);

    // Two guard bytes past size, all prefilled with 'X', show whether the prompt writes beyond the
    // size it was given.
    const int size = 8;
    char buf[size + 2];
    memset(buf, 'X', sizeof buf);
    pass_info p("title", "prompt", window);
    DialogDriver driver({ typeAnd(a, b, action) });

    QCOMPARE(runPrompt(prompt, buf, size, &p), result);
    QVERIFY(driver.done());
    QVERIFY(boxes.isEmpty());
    if (result < 0) {
        // A cancel must leave every byte untouched, including those within size.
        QCOMPARE(QByteArray(buf, sizeof buf), QByteArray(sizeof buf, 'X'));
    } else {
        // The password, zeros behind it, nothing past the buffer.
        QByteArray expected = bytes + QByteArray(size - bytes.size(), '\0') + "XX";
        QCOMPARE(QByteArray(buf, sizeof buf), expected);
    }
}

void tst_password_prompts::mismatchAsksAgainKeepingTexts()
{
    char buf[40];
    pass_info p("title", "prompt", window);
    QStringList seen;
    auto keep = [&seen](QDialog *dlg) {
        // Reads both fields before typeAnd overwrites them, proving that the reopened dialog keeps
        // what was typed.
        seen << field(dlg, "passA")->text() + "|" + field(dlg, "passB")->text();
    };
    DialogDriver driver({
        typeAnd("abc", "abd", okButton),
        [&](QDialog *dlg) { keep(dlg); typeAnd("abc", "Abc", returnKey)(dlg); },
        [&](QDialog *dlg) { keep(dlg); typeAnd("abc", "abc", okButton)(dlg); },
    });
    QCOMPARE(PasswordPrompt::askNewPassword(buf, sizeof buf, 1, &p), 3);
    QVERIFY(driver.done());
    QCOMPARE(QByteArray(buf), QByteArray("abc"));
    QCOMPARE(seen, QStringList({ "abc|abd", "abc|Abc" }));
    QCOMPARE(boxes, QStringList({ QString::fromUtf8("口令不对"), QString::fromUtf8("口令不对") }));
}

void tst_password_prompts::mismatchThenCancel()
{
    char buf[40];
    memset(buf, 'X', sizeof buf);
    pass_info p("title", "prompt", window);
    DialogDriver driver({ typeAnd("abc", "abd", okButton), typeAnd("abc", "abd", cancelButton) });
    QCOMPARE(PasswordPrompt::askNewPassword(buf, sizeof buf, 1, &p), -1);
    QVERIFY(driver.done());
    QCOMPARE(QByteArray(buf, sizeof buf), QByteArray(sizeof buf, 'X'));
    QCOMPARE(boxes, QStringList(QString::fromUtf8("口令不对")));
}

void tst_password_prompts::refused_data()
{
    QTest::addColumn<Prompt>("prompt");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("message");

    const QString tooLong = QString::fromUtf8("口令太长：最多只能有8个字符。");
    const QString notLatin1 = QString::fromUtf8("口令中含有不能使用的字符：只能使用西文（Latin-1）字符。");
    for (Prompt prompt : { readPrompt, newPrompt }) {
        const char *n = prompt == readPrompt ? "read " : "new ";
        auto row = [n](const char *name) -> QTestData & { return QTest::newRow(qPrintable(QString(n) + name)); };
        // A buffer of 8 bytes holds at most 8 characters.
        row("one past the size") << prompt << "123456789" << tooLong;
        row("far too long") << prompt << QString(100, 'x') << tooLong;
        row("chinese") << prompt << QString::fromUtf8("口令") << notLatin1;
        row("euro sign") << prompt << QString::fromUtf8("1€") << notLatin1;
        // A character outside the BMP is two UTF-16 units and is refused like any other
        // non-Latin-1 text.
        row("outside the BMP") << prompt << QString::fromUtf8("a😀") << notLatin1;
    }
}

void tst_password_prompts::refused()
{
    QFETCH(Prompt, prompt);
    QFETCH(QString, text);
    QFETCH(QString, message);

    const int size = 8;
    // No guard bytes here; only the accepted "ok" plus zero padding is compared.
    char buf[size];
    pass_info p("title", "prompt", window);
    QString shownAgain;
    DialogDriver driver({
        typeAnd(text, text, okButton),
        [&](QDialog *dlg) {
            // The read prompt's field is "pass", and the new prompt's first field is "passA".
            QLineEdit *e = field(dlg, prompt == readPrompt ? "pass" : "passA");
            shownAgain = e->text();
            typeAnd("ok", "ok", okButton)(dlg);
        },
    });
    // Only the second entry, "ok", is accepted, so the prompt returns 2.
    QCOMPARE(runPrompt(prompt, buf, size, &p), 2);
    QVERIFY(driver.done());
    QCOMPARE(QByteArray(buf, size), QByteArray("ok\0\0\0\0\0\0", size));
    QCOMPARE(boxes, QStringList(message));
    // The refused text is still in the field when the prompt reopens.
    QCOMPARE(shownAgain, text);
}

void tst_password_prompts::dialogShowsContext_data()
{
    QTest::addColumn<Prompt>("prompt");
    QTest::addColumn<bool>("withPicture");
    QTest::addColumn<QString>("askedTitle");
    QTest::addColumn<QString>("title");
    const QString own = QString::fromUtf8("口令");
    QTest::newRow("read") << readPrompt << false << own << own;
    QTest::newRow("read with picture") << readPrompt << true << own << own;
    QTest::newRow("new") << newPrompt << false << own << own;
    QTest::newRow("new with picture") << newPrompt << true << own << own;
    // Named only by the program, a prompt keeps the form's title.
    QTest::newRow("read, program title") << readPrompt << false << MessageBox::programTitle
                                         << QString::fromUtf8("输入口令");
    QTest::newRow("new, program title") << newPrompt << false << MessageBox::programTitle
                                        << QString::fromUtf8("设置口令");
}

void tst_password_prompts::dialogShowsContext()
{
    QFETCH(Prompt, prompt);
    QFETCH(bool, withPicture);
    QFETCH(QString, askedTitle);
    QFETCH(QString, title);

    QPixmap picture(190, 80);
    picture.fill(Qt::red);
    // bigKeyPixmap is a static the dialog reads when it is built. It points at the local picture
    // only while this row runs.
    MainWindow::bigKeyPixmap = withPicture ? &picture : nullptr;

    char buf[40];
    pass_info p(askedTitle, QString::fromUtf8("请输入解锁数据库的口令"), window);
    QString shownTitle, heading, description;
    bool parentIsWindow = false;
    bool pictureShown = false;
    QList<QLineEdit::EchoMode> echo;
    bool focusOnFirstField = false;
    // One step records everything and then rejects the dialog, so both prompts return -1.
    DialogDriver driver({ [&](QDialog *dlg) {
        shownTitle = dlg->windowTitle();
        heading = dlg->findChild<QLabel *>("title")->text();
        description = dlg->findChild<QLabel *>("description")->text();
        parentIsWindow = dlg->parentWidget() == window;
        // The image label has a pixmap only when bigKeyPixmap was set.
        pictureShown = !dlg->findChild<QLabel *>("image")->pixmap().isNull();
        for (QLineEdit *e : dlg->findChildren<QLineEdit *>())
            echo << e->echoMode();
        focusOnFirstField = dlg->focusWidget() == dlg->findChild<QLineEdit *>("passA");
        dlg->reject();
    } });
    QCOMPARE(runPrompt(prompt, buf, sizeof buf, &p), -1);
    QVERIFY(driver.done());
    // Reset before the comparisons, because a failing QCOMPARE returns early and would otherwise
    // leave the static pointing at the destroyed local pixmap.
    MainWindow::bigKeyPixmap = nullptr;

    QCOMPARE(shownTitle, title);
    // A new password is set (a database's, an export's), never changed.
    QVERIFY2(heading.contains(prompt == readPrompt ? QString::fromUtf8("口 令 输 入")
                                                   : QString::fromUtf8("设 置 口 令")),
             qPrintable(heading));
    QCOMPARE(description, QString::fromUtf8("请输入解锁数据库的口令"));
    QVERIFY(parentIsWindow);
    QCOMPARE(pictureShown, withPicture);
    // The read prompt has one line edit and the new prompt has two; both echo as password.
    QCOMPARE(echo.size(), prompt == readPrompt ? 1 : 2);
    for (QLineEdit::EchoMode m : echo)
        QCOMPARE(m, QLineEdit::Password);
    // The new-password prompt puts the focus into its first field itself.
    if (prompt == newPrompt)
        QVERIFY(focusOnFirstField);
}

void tst_password_prompts::bridgeRoutesToPrompts()
{
    MainWindowBridge bridge;
    ShellBridge::install(&bridge);
    char buf[40];
    pass_info p("title", "prompt", window);
    DialogDriver driver({ typeAnd("one", "one", okButton), typeAnd("two", "two", okButton) });
    QCOMPARE(ShellBridge::passRead(buf, sizeof buf, 0, &p), 3);
    QCOMPARE(QByteArray(buf), QByteArray("one"));
    QCOMPARE(ShellBridge::passWrite(buf, sizeof buf, 1, &p), 3);
    QVERIFY(driver.done());
    QCOMPARE(QByteArray(buf), QByteArray("two"));

    ShellBridge::changeWorkingDir("/tmp/certs");
    QCOMPARE(ShellBridge::workingDir(), QString("/tmp/certs"));
    QCOMPARE(MainWindow::getWorkingDir(), QString("/tmp/certs"));

    // The box text is a fixed first line followed by the error's message.
    ShellBridge::error(errorEx("bad file"));
    QCOMPARE(boxes, QStringList(QString::fromUtf8("发生了以下错误：\nbad file")));
    ShellBridge::install(nullptr);
}

void tst_password_prompts::showError()
{
    QStringList buttons;
    int answer = 0;
    MessageBox::setAnswerer([&](QMessageBox::Icon icon, const QString &text, const QStringList &b) {
        boxes << text;
        buttons = b;
        return icon == QMessageBox::Warning ? answer : -1;
    });

    // An empty errorEx shows no box at all.
    MainWindow::showError(errorEx());
    QVERIFY(boxes.isEmpty());

    // A known clipboard value proves that answering with the first button copies nothing.
    QApplication::clipboard()->setText("before");
    // With a class name, the text becomes "kaputt (pki_key)".
    MainWindow::showError(errorEx("kaputt", "pki_key"));
    QCOMPARE(boxes, QStringList(QString::fromUtf8("发生了以下错误：\nkaputt (pki_key)")));
    QCOMPARE(buttons, QStringList({ QString::fromUtf8("确认(&O)"), QString::fromUtf8("复制到剪贴板(&C)") }));
    QCOMPARE(QApplication::clipboard()->text(), QString("before"));

    // The second button, index 1, copies the whole box text to the clipboard.
    answer = 1;
    MainWindow::showError(errorEx("kaputt", "pki_key"));
    QCOMPARE(QApplication::clipboard()->text(), QString::fromUtf8("发生了以下错误：\nkaputt (pki_key)"));
}

void tst_password_prompts::filePasswordsOpen_data()
{
    QTest::addColumn<QStringList>("make");    // openssl arguments, the password behind the last
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("fits");           // false: refused by the prompt, then cancelled

    const QStringList pkcs12 = { "pkcs12", "-export", "-in", "cert.pem", "-inkey", "plain.key",
                                 "-out", "file", "-passout" };
    const QStringList pkcs8 = { "pkcs8", "-topk8", "-v2", "aes-256-cbc", "-in", "plain.key",
                                "-out", "file", "-passout" };
    const QStringList traditional = { "rsa", "-aes256", "-traditional", "-in", "plain.key",
                                      "-out", "file", "-passout" };
    // Thirty-two ASCII characters, so bytes and characters count the same.
    const QString ascii32 = "Zq7-vR2!mK9#xW4$pL6&nB8*cT3^hF5@";
    const QList<QPair<const char *, QStringList>> formats = {
        { "PKCS#12", pkcs12 }, { "PKCS#8", pkcs8 }, { "PEM traditional", traditional }
    };
    for (const auto &f : formats) {
        auto row = [&f](const char *name) -> QTestData & {
            return QTest::newRow(qPrintable(QString(f.first) + ", " + name)) << f.second;
        };
        row("29 bytes") << ascii32.left(29) << true;
        row("30 bytes") << ascii32.left(30) << true;
        row("32 bytes") << ascii32 << true;
        // Each of the 10 CJK characters takes 3 bytes in UTF-8, so the entry is 30 bytes.
        row("10 CJK characters (30 bytes)") << QString::fromUtf8("证书口令密码钥匙文件") << true;
        row("1024 bytes") << QString(1024, 'k') << true;
        // This row exceeds the prompt's byte limit; the prompt refuses it and reopens, and the
        // second step cancels.
        row("1025 bytes") << QString(1025, 'k') << false;
    }
}

void tst_password_prompts::filePasswordsOpen()
{
    QFETCH(QStringList, make);
    QFETCH(QString, password);
    QFETCH(bool, fits);
    const QString file = dir.filePath("made.file");
    // Removed so each row starts without a file left by an earlier row.
    QFile::remove(file);
    // The first "file" entry is the output path; each argument list holds only one.
    make.replace(make.indexOf("file"), file);
    // Runs in dir so the relative names cert.pem and plain.key resolve.
    QVERIFY(!TestFiles::runOpenssl(make << "pass:" + password, dir.path()).isNull());
    const bool p12 = make.first() == "pkcs12";
    // Reading the file back with openssl confirms it was written under this password before the
    // program is asked to open it.
    if (fits) {
        // What the library reads with the same password, as a check of
        // the file made.
        const QStringList check =
            p12 ? QStringList{ "pkcs12", "-in", file, "-info", "-noout", "-passin" }
                : QStringList{ "pkey", "-in", file, "-noout", "-passin" };
        QVERIFY(!TestFiles::runOpenssl(check + QStringList("pass:" + password), dir.path())
                     .isNull());
    }

    MainWindowBridge bridge;
    ShellBridge::install(&bridge);
    // Uninstalls the bridge on every way out of the function, including a failed QVERIFY, so the
    // bridge local never stays installed after it is destroyed.
    struct Uninstall {
        ~Uninstall() { ShellBridge::install(nullptr); }
    } uninstall;
    // One accepted entry for rows that fit. Otherwise the first entry is refused, and the reopened
    // prompt is cancelled.
    QList<DialogDriver::Step> steps = { typeAnd(password, password, okButton) };
    if (!fits)
        steps << typeAnd(password, password, cancelButton);
    DialogDriver driver(steps);
    std::unique_ptr<pki_key> key;
    // The checks below treat an error text equal to "no error" as a load that succeeded.
    const QString err = errorOf(
        [&] {
            if (p12) {
                // PKCS#12 is read with ShellBridge::passRead as its password callback. The other
                // formats reach the prompt from loadFromFile, as driver.done() requires.
                pki_pkcs12 container(file, ShellBridge::passRead);
                key.reset(container.getKey());
            } else {
                key = std::make_unique<pki_key>();
                key->loadFromFile(file);
            }
        },
        "no error");
    QVERIFY(driver.done());
    if (!fits) {
        // The refusal names the limit in UTF-8 bytes, not characters.
        QCOMPARE(boxes, QStringList(QString::fromUtf8("口令太长：最多只能有1024个字节（UTF-8）。")));
        QVERIFY(err != "no error");
        return;
    }
    QCOMPARE(err, QString("no error"));
    QVERIFY(boxes.isEmpty());
    // The key read through the prompt must match the unencrypted key that every file was made
    // from.
    pki_key plain;
    plain.loadFromFile(dir.filePath("plain.key"));
    QVERIFY(key && key->compare(&plain));
}

QTEST_MAIN(tst_password_prompts)
#include "tst_password_prompts.moc"
