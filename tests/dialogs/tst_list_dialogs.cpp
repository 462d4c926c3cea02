/*
 * Tests four dialogs: TrustState, CaProperties, NewKey and NewCrl. Each test drives its dialog
 * modally: whenModal registers a callback that runs once the dialog shows, reads or changes named
 * child widgets as an operator would, and clicks a named button, so exec() returns Accepted or
 * Rejected. The test then compares the dialog's getters with the data row, also after a cancel,
 * where the values the operator changed stay readable. initTestCase loads OpenSSL and fills
 * hashBox's digest table before any test runs, and newCrl's check walks that table.
 */
#include <QtTest>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>

#include <functional>

#include <openssl/evp.h>

#include "CaProperties.h"
#include "ModalDriver.h"
#include "NewCrl.h"
#include "NewKey.h"
#include "TrustState.h"
#include "Validity.h"
#include "a1time.h"
#include "hashBox.h"
#include "opensslInit.h"
#include "pki_x509.h"

using ModalDriver::whenModal;

// The four dialogs the lists open to ask for values: what goes in comes out
// as the operator left it, and a cancel is a rejection.
class tst_list_dialogs : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void trustState_data();
    void trustState();
    void caProperties_data();
    void caProperties();
    void caPropertiesRetypeSerial();
    void newKey_data();
    void newKey();
    void newCrl_data();
    void newCrl();
};

namespace {

// Runs dlg; while it shows, f plays the operator and then button ends it.
int runWith(QDialog &dlg, const std::function<void(QDialog *)> &f, const char *button)
{
    // The lambda copies f and button but holds dlg by reference, which stays valid because exec()
    // below blocks until the click closes the dialog.
    whenModal([&dlg, f, button](QWidget *) {
        f(&dlg);
        QPushButton *b = dlg.findChild<QPushButton *>(button);
        QVERIFY2(b, button);
        QTest::mouseClick(b, Qt::LeftButton);
    });
    // exec() starts the modal loop in which the callback fires; its return is the result code that
    // every row compares with QDialog::Accepted or QDialog::Rejected.
    return dlg.exec();
}

// Finds a child widget by object name and type; a missing one ends the whole run through qFatal
// instead of letting a row go on with a null pointer.
template <class W>
W *child(QDialog *dlg, const char *name)
{
    W *w = dlg->findChild<W *>(name);
    if (!w)
        qFatal("no %s", name);
    return w;
}

// Builds an a1time with seconds set to zero, so newCrl builds its expected times and the times it
// sets the same way.
a1time at(int y, int mo, int d, int h, int mi)
{
    a1time t;
    t.setDateTime(y, mo, d, h, mi, 0);
    return t;
}

} // namespace

void tst_list_dialogs::initTestCase()
{
    QVERIFY(opensslInit());
    // Fills the digest table before NewCrl's hashBox is built, and before newCrl walks the table
    // up to its row with a null name.
    hashBox::fillDigestTable();
}

void tst_list_dialogs::trustState_data()
{
    QTest::addColumn<int>("shown");
    QTest::addColumn<bool>("inheritable");
    QTest::addColumn<QString>("choice"); // the radio clicked; empty: none
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("trust");
    // The first row clicks no radio, so trustInherit comes back unchanged; the cancelled row
    // expects trustAlways because trust() still reports the clicked radio after a reject.
    QTest::newRow("kept as shown") << int(trustInherit) << true << "" << "PushButton4"
                                   << int(QDialog::Accepted) << int(trustInherit);
    QTest::newRow("never to always") << int(trustNone) << true << "trust2" << "PushButton4"
                                     << int(QDialog::Accepted) << int(trustAlways);
    QTest::newRow("always to never") << int(trustAlways) << true << "trust0" << "PushButton4"
                                     << int(QDialog::Accepted) << int(trustNone);
    // With inheritable false the middle radio must be disabled (middle is compared with
    // inheritable), yet picking trust2 is still taken.
    QTest::newRow("self-signed: to always") << int(trustNone) << false << "trust2" << "PushButton4"
                                            << int(QDialog::Accepted) << int(trustAlways);
    QTest::newRow("cancelled") << int(trustNone) << true << "trust2" << "PushButton5"
                               << int(QDialog::Rejected) << int(trustAlways);
}

void tst_list_dialogs::trustState()
{
    QFETCH(int, shown);
    QFETCH(bool, inheritable);
    QFETCH(QString, choice);
    QFETCH(QString, button);
    QFETCH(int, result);
    QFETCH(int, trust);
    TrustState dlg(nullptr);
    QCOMPARE(dlg.objectName(), QString("TrustState"));
    dlg.setCertName("<b>Root</b>");
    dlg.setInheritable(inheritable);
    dlg.setTrust(shown);
    QCOMPARE(dlg.trust(), shown);
    // The array is indexed by the shown trust value in the check below, so trustNone, trustInherit
    // and trustAlways must be 0, 1 and 2 for the rows to pass.
    const char *radios[] = { "trust0", "trust1", "trust2" };
    QString checked, name;
    bool middle = false;
    const int r = runWith(
        dlg,
        [&](QDialog *d) {
            // The state is read before any click, so checked reflects setTrust alone; if no radio
            // is checked it stays empty and the compare fails.
            for (const char *n : radios)
                if (child<QRadioButton>(d, n)->isChecked())
                    checked = n;
            middle = child<QRadioButton>(d, "trust1")->isEnabled();
            // The label text must equal the markup given to setCertName verbatim, tags included.
            name = child<QLabel>(d, "certName")->text();
            if (!choice.isEmpty())
                child<QRadioButton>(d, qPrintable(choice))->click();
        },
        qPrintable(button));
    QCOMPARE(checked, QString(radios[shown]));
    QCOMPARE(middle, inheritable);
    QCOMPARE(name, QString("<b>Root</b>"));
    QCOMPARE(r, result);
    QCOMPARE(dlg.trust(), trust);
}

void tst_list_dialogs::caProperties_data()
{
    QTest::addColumn<QString>("current"); // the CA's template
    QTest::addColumn<QString>("typedSerial"); // empty: left as shown
    QTest::addColumn<int>("typedDays"); // 0: left as shown
    QTest::addColumn<QString>("chosen"); // empty: left as shown
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("serial");
    QTest::addColumn<int>("days");
    QTest::addColumn<QString>("templateName");
    // The dialog is preloaded with serial 0A, 30 days and the templates web and mail, so rows that
    // type nothing expect exactly these.
    QTest::newRow("kept as shown") << "web" << "" << 0 << "" << "okButton" << int(QDialog::Accepted)
                                   << "0A" << 30 << "web";
    QTest::newRow("all changed") << "web" << "1F" << 45 << "mail" << "okButton"
                                 << int(QDialog::Accepted) << "1F" << 45 << "mail";
    // A template that is no longer there is not offered as chosen.
    QTest::newRow("template gone") << "old" << "" << 0 << "" << "okButton" << int(QDialog::Accepted)
                                   << "0A" << 30 << "";
    // A serial of 20 bytes comes back whole.
    QTest::newRow("long serial") << "" << QString(40, 'F') << 1000000 << "" << "okButton"
                                 << int(QDialog::Accepted) << QString(40, 'F') << 1000000 << "";
    // A rejected dialog still returns what was typed and chosen.
    QTest::newRow("cancelled") << "web" << "1F" << 45 << "mail" << "cancelButton"
                               << int(QDialog::Rejected) << "1F" << 45 << "mail";
}

void tst_list_dialogs::caProperties()
{
    QFETCH(QString, current);
    QFETCH(QString, typedSerial);
    QFETCH(int, typedDays);
    QFETCH(QString, chosen);
    QFETCH(QString, button);
    QFETCH(int, result);
    QFETCH(QString, serial);
    QFETCH(int, days);
    QFETCH(QString, templateName);
    CaProperties dlg(nullptr);
    QCOMPARE(dlg.objectName(), QString("CaProperties"));
    dlg.setCertName("ca");
    dlg.setSerial("0A");
    dlg.setDays(30);
    dlg.setTemplates({ "web", "mail" }, current);
    QString suffix;
    const int r = runWith(
        dlg,
        [&](QDialog *d) {
            suffix = child<QSpinBox>(d, "days")->suffix();
            if (!typedSerial.isEmpty())
                child<QLineEdit>(d, "serial")->setText(typedSerial);
            // Zero means untouched, so a typed value of 0 days cannot be expressed by a row.
            if (typedDays)
                child<QSpinBox>(d, "days")->setValue(typedDays);
            if (!chosen.isEmpty()) {
                auto *temp = child<QComboBox>(d, "temp");
                // findText gives -1 for a missing name, which clears the choice; the rows only
                // choose "mail", which is offered.
                temp->setCurrentIndex(temp->findText(chosen));
            }
        },
        qPrintable(button));
    QCOMPARE(suffix, QString::fromUtf8(" 天"));
    QCOMPARE(r, result);
    QCOMPARE(dlg.serial(), serial);
    QCOMPARE(dlg.days(), days);
    QCOMPARE(dlg.templateName(), templateName);
}

// A refused serial is typed anew: the field has the focus and its text is
// selected, so typing replaces it.
void tst_list_dialogs::caPropertiesRetypeSerial()
{
    // The dialog is shown, not run with exec(), so no modal driver is needed; waiting for the
    // window to become active is required because only an active window's widget can hold the
    // focus.
    CaProperties dlg(nullptr);
    dlg.setSerial("XYZ");
    dlg.show();
    QVERIFY(QTest::qWaitForWindowActive(&dlg));
    dlg.retypeSerial();
    auto *serial = child<QLineEdit>(&dlg, "serial");
    QVERIFY(serial->hasFocus());
    QCOMPARE(serial->selectedText(), QString("XYZ"));
    // The keys replace the selected text, so the serial becomes "2A" rather than "XYZ2A".
    QTest::keyClicks(serial, "2A");
    QCOMPARE(dlg.serial(), QString("2A"));
}

void tst_list_dialogs::newKey_data()
{
    QTest::addColumn<QString>("typedName"); // empty: left as shown
    QTest::addColumn<int>("typeRow"); // -1: left as shown
    QTest::addColumn<QString>("typedLength"); // empty: left as shown
    QTest::addColumn<bool>("returnInLength"); // accepted by Return in the length
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("length");
    const QString usual = QString::fromUtf8("2048 位");
    // Untouched, the dialog offers its default name, an RSA key and the 2048 length text.
    QTest::newRow("kept as shown") << "" << -1 << "" << false << "PushButton1" << int(QDialog::Accepted)
                                   << QString::fromUtf8("新私钥") << EVP_PKEY_RSA << usual;
    // Row 1 of the key type box is DSA and row 0 is RSA, as the expected types of these rows show.
    QTest::newRow("named DSA key") << "signer" << 1 << QString::fromUtf8("1024 位") << false << "PushButton1"
                                   << int(QDialog::Accepted) << "signer" << EVP_PKEY_DSA
                                   << QString::fromUtf8("1024 位");
    // The button column is empty because Return in the length field accepts; the bare "3072" comes
    // back exactly as typed.
    QTest::newRow("typed length, Return") << "k" << 0 << "3072" << true << "" << int(QDialog::Accepted)
                                          << "k" << EVP_PKEY_RSA << "3072";
    QTest::newRow("cancelled") << "k" << 1 << "" << false << "PushButton2" << int(QDialog::Rejected)
                               << "k" << EVP_PKEY_DSA << usual;
}

void tst_list_dialogs::newKey()
{
    QFETCH(QString, typedName);
    QFETCH(int, typeRow);
    QFETCH(QString, typedLength);
    QFETCH(bool, returnInLength);
    QFETCH(QString, button);
    QFETCH(int, result);
    QFETCH(QString, name);
    QFETCH(int, type);
    QFETCH(QString, length);
    NewKey dlg(nullptr);
    QCOMPARE(dlg.objectName(), QString("NewKey"));
    QStringList offered;
    int rows = 0;
    // whenModal is used directly rather than runWith because one row ends the dialog with Return
    // instead of a button.
    whenModal([&](QWidget *) {
        auto *lengths = child<QComboBox>(&dlg, "keyLength");
        for (int i = 0; i < lengths->count(); i++)
            offered << lengths->itemText(i);
        if (!typedName.isEmpty())
            child<QLineEdit>(&dlg, "keyDesc")->setText(typedName);
        if (typeRow >= 0)
            child<QComboBox>(&dlg, "keyType")->setCurrentIndex(typeRow);
        if (!typedLength.isEmpty())
            lengths->setEditText(typedLength);
        if (returnInLength)
            QTest::keyClick(lengths->lineEdit(), Qt::Key_Return);
        else
            QTest::mouseClick(child<QPushButton>(&dlg, qPrintable(button)), Qt::LeftButton);
        // Counted after Return as well, so a typed length that the combo box inserted as a new
        // item would make this 5 and fail.
        rows = lengths->count();
    });
    QCOMPARE(dlg.exec(), result);
    // The four lengths are compared as whole display strings, unit text included.
    QCOMPARE(offered, QStringList({ QString::fromUtf8("512 位"), QString::fromUtf8("1024 位"),
                                    QString::fromUtf8("2048 位"), QString::fromUtf8("4096 位") }));
    // A typed length is no new row of the choice.
    QCOMPARE(rows, 4);
    QCOMPARE(dlg.keyName(), name);
    QCOMPARE(dlg.keyType(), type);
    QCOMPARE(dlg.keyLength(), length);
}

void tst_list_dialogs::newCrl_data()
{
    QTest::addColumn<bool>("dsa");
    QTest::addColumn<bool>("altAvailable");
    QTest::addColumn<bool>("tickAlt");
    QTest::addColumn<bool>("tickKeyId");
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("result");
    QTest::addColumn<bool>("issuerAltName");
    QTest::newRow("RSA, both extensions") << false << true << true << true << "okButton"
                                          << int(QDialog::Accepted) << true;
    // The box is ticked but no issuer name is available, so issuerAltName() reports false.
    QTest::newRow("no name to copy") << false << false << true << false << "okButton"
                                     << int(QDialog::Accepted) << false;
    QTest::newRow("DSA") << true << true << false << false << "okButton" << int(QDialog::Accepted)
                         << false;
    // After a cancel the ticked box is still reported.
    QTest::newRow("cancelled") << false << true << true << false << "cancelButton"
                               << int(QDialog::Rejected) << true;
}

void tst_list_dialogs::newCrl()
{
    QFETCH(bool, dsa);
    QFETCH(bool, altAvailable);
    QFETCH(bool, tickAlt);
    QFETCH(bool, tickKeyId);
    QFETCH(QString, button);
    QFETCH(int, result);
    QFETCH(bool, issuerAltName);
    NewCrl dlg(nullptr);
    QCOMPARE(dlg.objectName(), QString("NewCrl"));
    QCOMPARE(dlg.windowTitle(), QString::fromUtf8("新建吊销列表"));
    // The setters are read back before exec() to check they round-trip without the operator.
    dlg.setLastUpdate(at(2031, 3, 4, 5, 6));
    dlg.setNextUpdate(at(2051, 1, 2, 3, 4));
    dlg.setDsaKey(dsa);
    dlg.setIssuerAltNameAvailable(altAvailable);
    QCOMPARE(dlg.lastUpdate(), at(2031, 3, 4, 5, 6));
    QCOMPARE(dlg.nextUpdate(), at(2051, 1, 2, 3, 4));
    // Starts as the opposite of the expected value, so the compare fails if the callback never
    // ran.
    bool dsaMode = !dsa;
    const int r = runWith(
        dlg,
        [&](QDialog *d) {
            dsaMode = child<hashBox>(d, "hashAlgo")->isDsaMode();
            child<QCheckBox>(d, "subAltName")->setChecked(tickAlt);
            child<QCheckBox>(d, "authKeyId")->setChecked(tickKeyId);
            child<Validity>(d, "nextUpdate")->setA1time(at(2052, 6, 7, 8, 9), 0);
        },
        qPrintable(button));
    QCOMPARE(r, result);
    QCOMPARE(dsaMode, dsa);
    QCOMPARE(dlg.lastUpdate(), at(2031, 3, 4, 5, 6));
    // The next update comes from the Validity widget as changed during the modal run, while the
    // last update stays as set.
    QCOMPARE(dlg.nextUpdate(), at(2052, 6, 7, 8, 9));
    QCOMPARE(dlg.authKeyId(), tickKeyId);
    QCOMPARE(dlg.issuerAltName(), issuerAltName);
    // The digest is one the key can sign with.
    const EVP_MD *md = dlg.digest();
    QVERIFY(md);
    // A non-DSA key passes outright; a DSA key passes only if its digest is a table row that
    // signsDsa accepts.
    bool signs = !dsa;
    for (int row = 0; hashBox::digestTable[row].name; row++)
        signs = signs || (hashBox::digestTable[row].md == md && hashBox::signsDsa(row));
    QVERIFY(signs);
}

QTEST_MAIN(tst_list_dialogs)
#include "tst_list_dialogs.moc"
