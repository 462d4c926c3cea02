/*
 * Each test drives the real modal box. It queues a zero-delay single-shot timer before the
 * blocking MessageBox call, so the lambda runs inside the box's own event loop. There it finds the
 * box through QApplication::activeModalWidget() and presses Esc, clicks a button or records what
 * it sees. The blocking call's return value and the recorded state are checked only after the box
 * has closed.
 */
#include <QtTest>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

#include "MessageBox.h"

// Drives the real box: the next modal widget gets the key or the click.
class tst_MessageBox : public QObject
{
    Q_OBJECT

private slots:
    void buttonsAndEscape_data();
    void buttonsAndEscape();
    void titleIsProgramTitle();
    void noEscapeWaitsForAButton();
};

void tst_MessageBox::buttonsAndEscape_data()
{
    QTest::addColumn<int>("escapeIndex");
    // Each row's escapeIndex decides what Esc returns. With -1 Esc gives the last index (2 of
    // three buttons), with 0 it gives 0, and with 7, out of range for three buttons, it falls back
    // to the last, 2.
    QTest::addColumn<int>("click");   // -1 presses Esc
    QTest::addColumn<int>("result");
    QTest::newRow("click first") << -1 << 0 << 0;
    QTest::newRow("click second") << -1 << 1 << 1;
    QTest::newRow("esc picks last") << -1 << -1 << 2;
    QTest::newRow("esc picks chosen") << 0 << -1 << 0;
    QTest::newRow("out of range esc is last") << 7 << -1 << 2;
}

void tst_MessageBox::buttonsAndEscape()
{
    QFETCH(int, escapeIndex);
    QFETCH(int, click);
    QFETCH(int, result);
    // The timer has to be queued before ask, because ask does not return until a button answers.
    // With a 0 ms delay it fires once the modal loop starts processing events.
    QTimer::singleShot(0, [click] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        QVERIFY(box);
        if (click < 0) {
            QTest::keyClick(box, Qt::Key_Escape);
            return;
        }
        const QStringList texts = { "A", "B", "C" };
        // Buttons are found by their text, so the test does not depend on the order the box keeps
        // them in.
        for (QAbstractButton *b : box->buttons())
            if (b->text() == texts.at(click))
                b->click();
    });
    QCOMPARE(MessageBox::ask(nullptr, QMessageBox::Information, "text", { "A", "B", "C" }, QString(),
                             escapeIndex),
             result);
}

void tst_MessageBox::titleIsProgramTitle()
{
    QString title;
    QTimer::singleShot(0, [&title] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        QVERIFY(box);
        title = box->windowTitle();
        box->buttons().first()->click();
    });
    MessageBox::warning(nullptr, "text");
    // The title is compared with the program's fixed title, not with anything passed to warning.
    QCOMPARE(title, QString::fromUtf8("ROZI《vu》doza(专业版)"));
}

// Without an escape button, Esc and the close button leave the box open;
// only a button answers it.
void tst_MessageBox::noEscapeWaitsForAButton()
{
    bool openAfterEscape = false, openAfterClose = false;
    QString defaultText;
    QTimer::singleShot(0, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        QVERIFY(box);
        // The first button, "A", is expected to be the default even though it is not the escape
        // button.
        defaultText = box->defaultButton() ? box->defaultButton()->text() : QString();
        QTest::keyClick(box, Qt::Key_Escape);
        // Visibility is read right after Esc and close, still inside the box's loop. Clicking "B"
        // afterwards is what ends ask, so it returns 1.
        openAfterEscape = box->isVisible();
        box->close();
        openAfterClose = box->isVisible();
        for (QAbstractButton *b : box->buttons())
            if (b->text() == "B")
                b->click();
    });
    QCOMPARE(MessageBox::ask(nullptr, QMessageBox::Warning, "text", { "A", "B" }, QString(),
                             MessageBox::noEscape),
             1);
    QVERIFY(openAfterEscape);
    QVERIFY(openAfterClose);
    QCOMPARE(defaultText, QString("A"));
}

QTEST_MAIN(tst_MessageBox)
#include "tst_MessageBox.moc"
