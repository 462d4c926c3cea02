#include <QtTest>

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>

#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "CopyLabel.h"
#include "DistName.h"
#include "openssl_ptr.h"
#include "opensslInit.h"
#include "x509name.h"

// Builds a name from (field, UTF-8 value, multi-valued-with-previous) triples.
static x509name makeName(const QList<std::tuple<const char *, QString, bool>> &entries)
{
    X509_NAME *n = X509_NAME_new();
    for (const auto &[field, value, plus] : entries) {
        QByteArray v = value.toUtf8();
        X509_NAME_add_entry_by_txt(n, field, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char *>(v.constData()),
                                   v.size(), -1, plus ? -1 : 0);
    }
    x509name result(n);
    X509_NAME_free(n);
    return result;
}

static QWidget *cell(DistName &d, int row, int col)
{
    QLayoutItem *item = d.grid->itemAtPosition(row, col);
    return item ? item->widget() : nullptr;
}

class tst_distname : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(opensslInit()); }
    void emptyName();
    void rowsInStoredOrderLineReversed();
    void multiValuedEntry();
    void valuesArePlainText();
    void captionFallsBackToShortName();
};

void tst_distname::emptyName()
{
    DistName d(nullptr);
    d.setX509name(x509name());
    QCOMPARE(d.grid->count(), 0);
    QVERIFY(d.rfc2253Line->text().isEmpty());
    QVERIFY(d.rfc2253Line->isReadOnly());
    auto labels = d.findChildren<QLabel *>();
    QCOMPARE(labels.size(), 1);
    QCOMPARE(labels.first()->text(), QString("RFC 2253:"));
}

void tst_distname::rowsInStoredOrderLineReversed()
{
    DistName d(nullptr);
    d.setX509name(makeName({{"C", "DE", false}, {"O", "Firma", false},
                            {"CN", QString::fromUtf8("Jürgen"), false}}));
    QCOMPARE(d.grid->rowCount(), 3);
    auto *c0 = qobject_cast<QLabel *>(cell(d, 0, 0));
    auto *v0 = qobject_cast<CopyLabel *>(cell(d, 0, 1));
    QVERIFY(c0 && v0);
    QCOMPARE(c0->text(), QString("countryName"));
    QCOMPARE(c0->toolTip(), QString("C"));
    QCOMPARE(v0->text(), QString("DE"));
    QCOMPARE(v0->toolTip(), QString("PRINTABLESTRING"));
    QCOMPARE(v0->frameShape(), QFrame::Panel);
    QCOMPARE(v0->frameShadow(), QFrame::Sunken);
    QVERIFY(v0->textInteractionFlags() & Qt::TextSelectableByMouse);
    QVERIFY(!(c0->textInteractionFlags() & Qt::TextSelectableByMouse));

    auto *v2 = qobject_cast<CopyLabel *>(cell(d, 2, 1));
    QVERIFY(v2);
    QCOMPARE(v2->text(), QString::fromUtf8("Jürgen"));
    QCOMPARE(v2->toolTip(), QString("UTF8STRING"));
    // The one-line form escapes bytes above 0x7F and reverses the order.
    QCOMPARE(d.rfc2253Line->text(), QString("CN=J\\C3\\BCrgen,O=Firma,C=DE"));
    QCOMPARE(d.rfc2253Line->cursorPosition(), 0);
}

void tst_distname::multiValuedEntry()
{
    DistName d(nullptr);
    d.setX509name(makeName({{"O", "Org", false}, {"CN", "a", false}, {"UID", "u1", true}}));
    QCOMPARE(d.grid->rowCount(), 3);
    QCOMPARE(qobject_cast<QLabel *>(cell(d, 2, 0))->toolTip(), QString("UID"));
    QCOMPARE(d.rfc2253Line->text(), QString("UID=u1+CN=a,O=Org"));
}

void tst_distname::valuesArePlainText()
{
    DistName d(nullptr);
    d.setX509name(makeName({{"CN", "<b>bold</b><img src=x>", false}}));
    auto *v = qobject_cast<CopyLabel *>(cell(d, 0, 1));
    QVERIFY(v);
    QCOMPARE(v->textFormat(), Qt::PlainText);
    QCOMPARE(v->text(), QString("<b>bold</b><img src=x>"));
}

void tst_distname::captionFallsBackToShortName()
{
    // An object registered with a short name only has no long name.
    int nid = OBJ_create("1.3.6.1.4.1.99999.7", "shortOnly", nullptr);
    QVERIFY(nid != NID_undef);
    if (OBJ_nid2ln(nid))
        QSKIP("the library gives every object a long name");
    DistName d(nullptr);
    d.setX509name(makeName({{"shortOnly", "x", false}}));
    auto *c = qobject_cast<QLabel *>(cell(d, 0, 0));
    QVERIFY(c);
    QCOMPARE(c->text(), QString("shortOnly"));
    QCOMPARE(c->toolTip(), QString("shortOnly"));
}

QTEST_MAIN(tst_distname)
#include "tst_distname.moc"
