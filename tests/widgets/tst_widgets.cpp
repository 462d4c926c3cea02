/*
 * Tests the hash choice box, the double-clickable label and the copyable label against the digest
 * table that the library fills at start-up. The hashBox default is static state shared by every
 * box, and a box reads it only when it is built. So each case calls setDefaultHash before it
 * builds the boxes it checks, and init puts SHA 256 back before every case. The DSA-mode cases
 * check that the box narrows to three rows while in that mode. They also check that the row chosen
 * outside the mode comes back when the mode is switched off. The label cases check the labels'
 * fixed look and colours, that only a double click emits the label's text, and that text can be
 * selected.
 */
#include <QtTest>

#include <QFont>
#include <QPalette>

#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include "ClickLabel.h"
#include "CopyLabel.h"
#include "hashBox.h"
#include "opensslInit.h"

// Compares digests by NID so that a mismatch prints two numbers. A null digest gives NID_undef, so
// a box without a digest fails the compare instead of crashing.
static int digestNid(const EVP_MD *md)
{
    return md ? EVP_MD_get_type(md) : NID_undef;
}

class tst_widgets : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    // Every case starts from the built-in default.
    void init() { hashBox::setDefaultHash("SHA 256"); }

    void hashRows_data();
    void hashRows();
    void newBoxStartsOnDefault();
    void setDefaultHash_data();
    void setDefaultHash();
    void defaultLeavesExistingBoxes();
    void saveAsDefault();
    void dsaMode_data();
    void dsaMode();
    void dsaModeKeepsAChoiceMadeInIt();
    void dsaModeTwiceRemembersFirstChoice();
    void dsaModeOffWithoutOnChangesNothing();

    void clickLabelLook();
    void clickLabelDoubleClick_data();
    void clickLabelDoubleClick();
    void clickLabelColours();
    void copyLabelSelectable();
};

// Runs once, before any case. Library set-up must succeed before the digest table is filled, and
// every box in the later cases is built after that.
void tst_widgets::initTestCase()
{
    QVERIFY(opensslInit());
    hashBox::fillDigestTable();
}

// The row column fixes the order of the list: MD 5 at index 0 through SHA 512 at index 4. Each row
// of data checks one entry's label, name and digest.
void tst_widgets::hashRows_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("nid");
    // No "MD 2": the library no longer has it.
    QTest::newRow("MD 5") << 0 << "MD 5" << NID_md5;
    QTest::newRow("SHA 1") << 1 << "SHA 1" << NID_sha1;
    QTest::newRow("SHA 224") << 2 << "SHA 224" << NID_sha224;
    QTest::newRow("SHA 256") << 3 << "SHA 256" << NID_sha256;
    QTest::newRow("SHA 512") << 4 << "SHA 512" << NID_sha512;
}

void tst_widgets::hashRows()
{
    QFETCH(int, row);
    QFETCH(QString, name);
    QFETCH(int, nid);
    hashBox box;
    // The count is checked in every row, so adding or dropping a digest fails all five rows, not
    // just one.
    QCOMPARE(box.count(), 5);
    QCOMPARE(box.itemText(row), name);
    box.setCurrentIndex(row);
    QCOMPARE(box.currentHashName(), name);
    QCOMPARE(digestNid(box.currentDigest()), nid);
}

void tst_widgets::newBoxStartsOnDefault()
{
    hashBox box;
    // init set SHA 256 as the default, so a new box starts there. Moving to row 0 and then calling
    // setCurrentDefault must return the box to SHA 256.
    QCOMPARE(box.currentText(), QString("SHA 256"));
    QCOMPARE(digestNid(box.currentDigest()), NID_sha256);
    QVERIFY(box.isEnabled());
    box.setCurrentIndex(0);
    box.setCurrentDefault();
    QCOMPARE(box.currentText(), QString("SHA 256"));
}

void tst_widgets::setDefaultHash_data()
{
    // before is a valid default set first. shown and nid are what a box built after name is
    // applied displays and returns.
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<int>("nid");
    QTest::newRow("SHA 1") << "SHA 256" << "SHA 1" << "SHA 1" << NID_sha1;
    QTest::newRow("MD 5") << "SHA 256" << "MD 5" << "MD 5" << NID_md5;
    QTest::newRow("SHA 512") << "SHA 1" << "SHA 512" << "SHA 512" << NID_sha512;
    // MD 2 is the one unknown name that does not keep before (SHA 1). It gives SHA 256, the
    // built-in default.
    QTest::newRow("stored MD 2 falls back") << "SHA 1" << "MD 2" << "SHA 256" << NID_sha256;
    // Names match exactly. Case, a missing blank, an empty string or a trailing blank all make the
    // name unknown, and the earlier default stays.
    QTest::newRow("lower case unknown") << "SHA 1" << "sha 1" << "SHA 1" << NID_sha1;
    QTest::newRow("no blank unknown") << "SHA 512" << "SHA1" << "SHA 512" << NID_sha512;
    QTest::newRow("empty unknown") << "MD 5" << "" << "MD 5" << NID_md5;
    QTest::newRow("trailing blank unknown") << "SHA 1" << "SHA 256 " << "SHA 1" << NID_sha1;
}

void tst_widgets::setDefaultHash()
{
    QFETCH(QString, before);
    QFETCH(QString, name);
    QFETCH(QString, shown);
    QFETCH(int, nid);
    // Setting before first lets the rows with unknown names show whether the previous default
    // survives.
    hashBox::setDefaultHash(before);
    hashBox::setDefaultHash(name);
    hashBox box;
    QCOMPARE(box.currentHashName(), shown);
    QCOMPARE(digestNid(box.currentDigest()), nid);
}

// A box takes the default only when it is built. shown stays on SHA 256 after the change, while a
// box built afterwards shows SHA 512.
void tst_widgets::defaultLeavesExistingBoxes()
{
    hashBox shown;
    hashBox::setDefaultHash("SHA 512");
    QCOMPARE(shown.currentText(), QString("SHA 256"));
    hashBox later;
    QCOMPARE(later.currentText(), QString("SHA 512"));
    // setCurrentDefault follows the new default.
    shown.setCurrentDefault();
    QCOMPARE(shown.currentText(), QString("SHA 512"));
}

void tst_widgets::saveAsDefault()
{
    hashBox box;
    box.setCurrentIndex(box.findText("MD 5"));
    // saveAsDefault returns 0 on success here, and the row it saved is what a box built later
    // starts on.
    QCOMPARE(box.saveAsDefault(), 0);
    hashBox later;
    QCOMPARE(later.currentText(), QString("MD 5"));
}

void tst_widgets::dsaMode_data()
{
    // dsaShown and dsaNid hold while DSA mode is on. nid is the digest after the mode is left, and
    // in every row it is the digest of chosen.
    QTest::addColumn<QString>("defaultHash");
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QString>("dsaShown");
    QTest::addColumn<int>("dsaNid");
    QTest::addColumn<int>("nid");
    // A digest DSA can sign with stays; MD5 gives way to the default, and
    // so does SHA-512, whose DSA signature the library makes but cannot
    // verify.
    QTest::newRow("SHA 224 stays") << "SHA 256" << "SHA 224" << "SHA 224" << NID_sha224
                                   << NID_sha224;
    QTest::newRow("SHA 512 gives the default") << "SHA 1" << "SHA 512" << "SHA 1" << NID_sha1
                                               << NID_sha512;
    QTest::newRow("SHA 1 stays") << "SHA 256" << "SHA 1" << "SHA 1" << NID_sha1 << NID_sha1;
    QTest::newRow("MD 5 gives the default") << "SHA 224" << "MD 5" << "SHA 224" << NID_sha224
                                            << NID_md5;
    // When the default itself cannot sign with DSA (MD 5), the box falls back to SHA 256.
    QTest::newRow("MD 5 default gives SHA 256") << "MD 5" << "MD 5" << "SHA 256" << NID_sha256
                                                << NID_md5;
}

void tst_widgets::dsaMode()
{
    QFETCH(QString, defaultHash);
    QFETCH(QString, chosen);
    QFETCH(QString, dsaShown);
    QFETCH(int, dsaNid);
    QFETCH(int, nid);
    hashBox::setDefaultHash(defaultHash);
    hashBox box;
    box.setCurrentIndex(box.findText(chosen));

    box.setDsaMode(true);
    // Only what the library signs DSA with is offered, and the operator
    // may choose among it: SHA-1 is never forced.
    QStringList offered;
    // Collects the row labels in order, so the comparison below checks both which rows are offered
    // and their order.
    for (int i = 0; i < box.count(); i++)
        offered << box.itemText(i);
    QCOMPARE(offered, QStringList({"SHA 1", "SHA 224", "SHA 256"}));
    QVERIFY(box.isEnabled());
    QCOMPARE(box.currentText(), dsaShown);
    QCOMPARE(box.currentHashName(), dsaShown);
    QCOMPARE(digestNid(box.currentDigest()), dsaNid);

    // Switching back restores all five rows and the row chosen before DSA mode, even when DSA mode
    // showed a different one (SHA 512 comes back after SHA 1 was shown).
    box.setDsaMode(false);
    QCOMPARE(box.count(), 5);
    QCOMPARE(box.currentText(), chosen);
    QVERIFY(box.isEnabled());
    QCOMPARE(digestNid(box.currentDigest()), nid);
}

// A choice made while in DSA mode replaces the MD 5 that was remembered from before the mode was
// switched on.
void tst_widgets::dsaModeKeepsAChoiceMadeInIt()
{
    hashBox box;
    box.setCurrentIndex(box.findText("MD 5"));
    box.setDsaMode(true);
    box.setCurrentIndex(box.findText("SHA 1"));
    QCOMPARE(digestNid(box.currentDigest()), NID_sha1);
    // The digest chosen for the DSA key suits every key: it stays.
    box.setDsaMode(false);
    QCOMPARE(box.currentText(), QString("SHA 1"));
    // The default follows the row, not the position in a shorter list.
    box.setDsaMode(true);
    // SHA 224 sits at index 1 in the three-row DSA list but at index 2 in the full list, where
    // index 1 is SHA 1. The later box showing SHA 224 proves the default was saved by name, not by
    // index.
    box.setCurrentIndex(box.findText("SHA 224"));
    box.saveAsDefault();
    hashBox later;
    QCOMPARE(later.currentText(), QString("SHA 224"));
}

// A second setDsaMode(true) must not overwrite the remembered SHA 512 with the row that DSA mode
// is showing.
void tst_widgets::dsaModeTwiceRemembersFirstChoice()
{
    hashBox box;
    box.setCurrentIndex(box.findText("SHA 512"));
    box.setDsaMode(true);
    box.setDsaMode(true);
    box.setDsaMode(false);
    QCOMPARE(box.currentText(), QString("SHA 512"));
    QCOMPARE(digestNid(box.currentDigest()), NID_sha512);
}

// Switching DSA mode off when it was never on must not jump back to the remembered row. The box
// keeps the SHA 512 chosen by hand.
void tst_widgets::dsaModeOffWithoutOnChangesNothing()
{
    hashBox::setDefaultHash("SHA 1");
    hashBox box;   // its remembered row is the default, SHA 1
    box.setCurrentIndex(box.findText("SHA 512"));
    box.setDsaMode(false);
    QCOMPARE(box.currentText(), QString("SHA 512"));
    QVERIFY(box.isEnabled());
}

// Checks ClickLabel's built-in look: a bold font, a sunken panel, centred text, a fixed tooltip
// and a white background in both the active and inactive groups. clearToolTip leaves the tooltip
// empty.
void tst_widgets::clickLabelLook()
{
    ClickLabel label;
    QVERIFY(label.font().bold());
    QCOMPARE(label.frameShape(), QFrame::Panel);
    QCOMPARE(label.frameShadow(), QFrame::Sunken);
    QCOMPARE(label.alignment(), Qt::AlignCenter);
    QCOMPARE(label.toolTip(), QString::fromUtf8("双击查看明细"));
    QVERIFY(label.autoFillBackground());
    QCOMPARE(label.palette().color(QPalette::Active, QPalette::Window), QColor(255, 255, 255));
    QCOMPARE(label.palette().color(QPalette::Inactive, QPalette::Window), QColor(255, 255, 255));
    label.clearToolTip();
    QVERIFY(label.toolTip().isEmpty());
}

void tst_widgets::clickLabelDoubleClick_data()
{
    QTest::addColumn<QString>("text");
    // Covers an empty text, ASCII and non-ASCII text, so the signal is shown to carry the text
    // unchanged.
    QTest::newRow("empty") << "";
    QTest::newRow("key name") << "server key";
    QTest::newRow("chinese") << QString::fromUtf8("根证书");
}

void tst_widgets::clickLabelDoubleClick()
{
    QFETCH(QString, text);
    ClickLabel label;
    label.setText(text);
    // The click lands at the widget's centre, so the label needs a real size and must be exposed
    // before any mouse event can reach it.
    label.resize(120, 30);
    label.show();
    QVERIFY(QTest::qWaitForWindowExposed(&label));
    QSignalSpy spy(&label, &ClickLabel::doubleClicked);
    QTest::mouseClick(&label, Qt::LeftButton);
    // A single click must emit nothing; only the double click emits doubleClicked, exactly once.
    QCOMPARE(spy.count(), 0);
    QTest::mouseDClick(&label, Qt::LeftButton);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toString(), text);
}

void tst_widgets::clickLabelColours()
{
    ClickLabel label;
    // The disabled colour is captured before any change, to show that the coloured text leaves the
    // Disabled group alone.
    QColor disabled = label.palette().color(QPalette::Disabled, QPalette::WindowText);
    // The red and green colours are set only in the Active and Inactive groups, to 192,32,32 and
    // 32,192,32.
    label.setRedText();
    QCOMPARE(label.palette().color(QPalette::Active, QPalette::WindowText), QColor(192, 32, 32));
    QCOMPARE(label.palette().color(QPalette::Inactive, QPalette::WindowText), QColor(192, 32, 32));
    QCOMPARE(label.palette().color(QPalette::Disabled, QPalette::WindowText), disabled);
    label.setGreenText();
    QCOMPARE(label.palette().color(QPalette::Active, QPalette::WindowText), QColor(32, 192, 32));
    QCOMPARE(label.palette().color(QPalette::Inactive, QPalette::WindowText), QColor(32, 192, 32));
    QCOMPARE(label.palette().color(QPalette::Disabled, QPalette::WindowText), disabled);
}

void tst_widgets::copyLabelSelectable()
{
    // CopyLabel text is selectable by both mouse and keyboard.
    CopyLabel label;
    QVERIFY(label.textInteractionFlags() & Qt::TextSelectableByMouse);
    QVERIFY(label.textInteractionFlags() & Qt::TextSelectableByKeyboard);
    label.setText("AB:CD:EF");
    // Selecting from 0 with length 5 picks the first five characters of "AB:CD:EF", which are
    // "AB:CD".
    label.setSelection(0, 5);
    QCOMPARE(label.selectedText(), QString("AB:CD"));
}

QTEST_MAIN(tst_widgets)
#include "tst_widgets.moc"
