/*
 * Exercises the dialog that edits one extension's text held in a line edit, using a scratch
 * certificate whose subject carries a common name and an email address. setTarget splits the
 * field's comma-separated "type:value" text into table rows plus a critical box, the add and
 * delete buttons change those rows, and apply writes them back to the field and accepts only when
 * they check valid. Each message box the dialog raises is recorded in boxes and answered with 0,
 * so tests can count boxes or search their text.
 */
#include <QtTest>

#include <QLineEdit>

#include <openssl/x509v3.h>

#include "MessageBox.h"
#include "opensslInit.h"
#include "pki_x509.h"
#include "v3ext.h"
#include "x509name.h"

// The boxes list is reset before each test, while the subject certificate is set up once and
// shared by all tests.
class tst_v3ext : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup() { MessageBox::setAnswerer(nullptr); }

    void roundTrip_data();
    void roundTrip();
    void refusesWhatItCannotHold_data();
    void refusesWhatItCannotHold();
    void addAndDelete();
    void check_data();
    void check();
    void applyStaysOpenOnInvalid();
    void cancelKeepsField();
    void accessInformationNeverCritical();

private:
    QStringList boxes;
    // Passed to setTarget as both subject and issuer; its email address is what "email:copy"
    // resolves to.
    pki_x509 subject{QString("scratch")};
};

void tst_v3ext::initTestCase()
{
    QVERIFY(opensslInit());
    x509name n;
    n.addEntryByNid(NID_commonName, "host");
    n.addEntryByNid(NID_pkcs9_emailAddress, "op@example.org");
    subject.setSubject(n);
}

void tst_v3ext::init()
{
    boxes.clear();
    // A per-test answerer, so boxes holds only this test's messages; cleanup removes it again.
    MessageBox::setAnswerer([this](QMessageBox::Icon, const QString &text, const QStringList &) {
        boxes << text;
        return 0;
    });
}

void tst_v3ext::roundTrip_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("rows");
    QTest::addColumn<bool>("critical");
    QTest::addColumn<QString>("written");
    // written is what apply puts back: "DNS:a, DNS:b" loads as two rows and returns as
    // "DNS:a,DNS:b", with the blank gone.
    QTest::newRow("copy and name") << "email:copy,DNS:a.example" << 2 << false
                                   << "email:copy,DNS:a.example";
    QTest::newRow("critical kept") << "critical,URI:http://x.example/" << 1 << true
                                   << "critical,URI:http://x.example/";
    QTest::newRow("blanks trimmed") << "DNS:a, DNS:b" << 2 << false << "DNS:a,DNS:b";
    QTest::newRow("colons in content") << "URI:http://x.example:8080/a" << 1 << false
                                       << "URI:http://x.example:8080/a";
    // Empty text loads no rows, yet apply still accepts, writes an empty field and raises no box.
    QTest::newRow("empty") << "" << 0 << false << "";
}

void tst_v3ext::roundTrip()
{
    QFETCH(QString, text);
    QFETCH(int, rows);
    QFETCH(bool, critical);
    QFETCH(QString, written);
    QLineEdit field(text);
    v3ext dlg;
    // The list gives the types the dialog offers, in order; addAndDelete picks rows from it by
    // index.
    QVERIFY(dlg.setTarget(&field, {"email:copy", "email", "URI", "DNS"}, NID_subject_alt_name,
                          subject.getCert(), subject.getCert()));
    QCOMPARE(dlg.tableWidget->rowCount(), rows);
    QCOMPARE(dlg.critical->isChecked(), critical);
    // Apply without edits must give back the text that was loaded.
    QTest::mouseClick(dlg.apply, Qt::LeftButton);
    QCOMPARE(dlg.result(), int(QDialog::Accepted));
    QCOMPARE(field.text(), written);
    QVERIFY(boxes.isEmpty());
}

void tst_v3ext::refusesWhatItCannotHold_data()
{
    QTest::addColumn<QString>("text");
    // Each of these texts makes setTarget return false, leaving the table empty and the field as
    // it was.
    QTest::newRow("comma inside a URI") << "URI:http://x.example/?a=1,2";
    QTest::newRow("critical not first") << "DNS:a,critical";
    QTest::newRow("no type") << "a.example";
}

void tst_v3ext::refusesWhatItCannotHold()
{
    QFETCH(QString, text);
    QLineEdit field(text);
    v3ext dlg;
    QVERIFY(!dlg.setTarget(&field, {"URI", "DNS"}, NID_subject_alt_name, subject.getCert(),
                           subject.getCert()));
    QCOMPARE(dlg.tableWidget->rowCount(), 0);
    QCOMPARE(field.text(), text);
}

void tst_v3ext::addAndDelete()
{
    QLineEdit field;
    v3ext dlg;
    dlg.setTarget(&field, {"email:copy", "IP", "DNS"}, NID_subject_alt_name, subject.getCert(),
                  subject.getCert());
    // Index 0 is "email:copy", which takes no value, so the typed text is dropped from the entry.
    dlg.type->setCurrentIndex(0);
    dlg.value->setText("ignored");
    QTest::mouseClick(dlg.addEntry, Qt::LeftButton);
    dlg.type->setCurrentIndex(2);
    dlg.value->setText("a.example");
    QTest::mouseClick(dlg.addEntry, Qt::LeftButton);
    // The same entry added twice is kept twice, giving three rows.
    QTest::mouseClick(dlg.addEntry, Qt::LeftButton);
    QCOMPARE(dlg.entriesText(), QString("email:copy,DNS:a.example,DNS:a.example"));
    // A comma would split the content in two.
    dlg.value->setText("a,b");
    // The refused value adds no row and raises exactly one box.
    QTest::mouseClick(dlg.addEntry, Qt::LeftButton);
    QCOMPARE(dlg.tableWidget->rowCount(), 3);
    QCOMPARE(boxes.size(), 1);
    // Deleting row 1 removes one of the duplicate DNS rows.
    dlg.tableWidget->setCurrentCell(1, 0);
    QTest::mouseClick(dlg.delEntry, Qt::LeftButton);
    QCOMPARE(dlg.entriesText(), QString("email:copy,DNS:a.example"));
    // With no current cell, delete removes nothing.
    dlg.tableWidget->setCurrentCell(-1, -1);
    QTest::mouseClick(dlg.delEntry, Qt::LeftButton);
    QCOMPARE(dlg.tableWidget->rowCount(), 2);
    // Nothing reaches the field before "应用(&A)".
    QCOMPARE(field.text(), QString());
}

void tst_v3ext::check_data()
{
    QTest::addColumn<int>("nid");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("method");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("shown");
    // shown must appear in the first box; "email:copy" is displayed as the subject's address set
    // up in initTestCase.
    QTest::newRow("copy resolves") << int(NID_subject_alt_name) << "email:copy" << ""
                                   << true << "email:op@example.org";
    QTest::newRow("empty IP") << int(NID_subject_alt_name) << "IP:" << "" << false
                              << "设置无效\n'IP:'";
    QTest::newRow("crl") << int(NID_crl_distribution_points) << "URI:http://c.example/x.crl"
                         << "" << true << "URI:http://c.example/x.crl";
    // The expected box text pairs the second URI with "CA Issuers", so the chosen method covers
    // more than the first location.
    QTest::newRow("access, every location")
        << int(NID_info_access) << "URI:http://a.example/,URI:http://b.example/" << "caIssuers"
        << true << "CA Issuers - URI:http://b.example/";
    // An empty distribution point text counts as valid, and the box quotes the empty text.
    QTest::newRow("nothing is valid") << int(NID_crl_distribution_points) << "" << "" << true
                                      << "设置有效：\n''";
}

void tst_v3ext::check()
{
    QFETCH(int, nid);
    QFETCH(QString, text);
    QFETCH(QString, method);
    QFETCH(bool, valid);
    QFETCH(QString, shown);
    QLineEdit field(text);
    v3ext dlg;
    // The access method is set before setTarget, and only for the access-information row.
    if (!method.isEmpty())
        dlg.setAccessMethod(method);
    QVERIFY(dlg.setTarget(&field, {"URI"}, nid, subject.getCert(), subject.getCert()));
    QTest::mouseClick(dlg.validate, Qt::LeftButton);
    // checkEntries is queried after the validate click, so at least one box exists for the test to
    // inspect.
    QCOMPARE(dlg.checkEntries(false), valid);
    QVERIFY(!boxes.isEmpty());
    QVERIFY2(boxes.first().contains(shown), qPrintable(boxes.first()));
}

void tst_v3ext::applyStaysOpenOnInvalid()
{
    QLineEdit field("DNS:ok.example");
    v3ext dlg;
    // The field's DNS row loads even though only "IP" is offered; an empty IP value is added as a
    // second row without a box.
    dlg.setTarget(&field, {"IP"}, NID_subject_alt_name, subject.getCert(), subject.getCert());
    // The dialog is shown so that isVisible reports whether apply closed it.
    dlg.show();
    dlg.value->clear();
    QTest::mouseClick(dlg.addEntry, Qt::LeftButton);
    // The empty IP row fails the check: one box, the dialog stays open and the field keeps its
    // text.
    QTest::mouseClick(dlg.apply, Qt::LeftButton);
    QCOMPARE(boxes.size(), 1);
    QVERIFY(dlg.isVisible());
    QCOMPARE(dlg.tableWidget->rowCount(), 2);
    QCOMPARE(field.text(), QString("DNS:ok.example"));
    // Deleting the bad row lets the next apply accept and hide the dialog.
    dlg.tableWidget->setCurrentCell(1, 0);
    QTest::mouseClick(dlg.delEntry, Qt::LeftButton);
    QTest::mouseClick(dlg.apply, Qt::LeftButton);
    QVERIFY(!dlg.isVisible());
    QCOMPARE(dlg.result(), int(QDialog::Accepted));
}

void tst_v3ext::cancelKeepsField()
{
    QLineEdit field("DNS:a.example");
    v3ext dlg;
    dlg.setTarget(&field, {"DNS"}, NID_subject_alt_name, subject.getCert(), subject.getCert());
    dlg.show();
    dlg.tableWidget->setCurrentCell(0, 0);
    // The only row is deleted before cancel, yet the field keeps its text.
    QTest::mouseClick(dlg.delEntry, Qt::LeftButton);
    QTest::mouseClick(dlg.cancel, Qt::LeftButton);
    QCOMPARE(dlg.result(), int(QDialog::Rejected));
    QCOMPARE(field.text(), QString("DNS:a.example"));
    QCOMPARE(dlg.windowTitle(), MessageBox::programTitle);
}

void tst_v3ext::accessInformationNeverCritical()
{
    // The alternative names keep their box...
    QLineEdit alt("DNS:a.example");
    v3ext altDlg;
    altDlg.setTarget(&alt, {"DNS"}, NID_subject_alt_name, subject.getCert(), subject.getCert());
    // Subject alternative names offer the critical box.
    QVERIFY(!altDlg.critical->isHidden());

    // ...the access information has none: a certificate must not mark it.
    QLineEdit field("URI:http://a.example/,URI:http://b.example/");
    v3ext dlg;
    QVERIFY(dlg.setTarget(&field, {"URI"}, NID_info_access, subject.getCert(),
                          subject.getCert()));
    QVERIFY(dlg.critical->isHidden());
    // Ticking the hidden box changes nothing: the entries text still matches the field, without
    // "critical".
    dlg.critical->setChecked(true);
    QCOMPARE(dlg.entriesText(), field.text());
    // With no access method set, checkedText puts "OCSP;" before each location, while the entries
    // and the written field keep the plain form.
    QCOMPARE(dlg.checkedText(), QString("OCSP;URI:http://a.example/,OCSP;URI:http://b.example/"));
    QTest::mouseClick(dlg.apply, Qt::LeftButton);
    QCOMPARE(dlg.result(), int(QDialog::Accepted));
    QCOMPARE(field.text(), QString("URI:http://a.example/,URI:http://b.example/"));
    QVERIFY(boxes.isEmpty());

    // A text marked critical by hand is not taken apart: the mark would
    // vanish unseen.
    QLineEdit marked("critical,URI:http://a.example/");
    v3ext markedDlg;
    // setTarget refuses the marked text and loads no rows.
    QVERIFY(!markedDlg.setTarget(&marked, {"URI"}, NID_info_access, subject.getCert(),
                                 subject.getCert()));
    QCOMPARE(markedDlg.tableWidget->rowCount(), 0);
}

QTEST_MAIN(tst_v3ext)
#include "tst_v3ext.moc"
