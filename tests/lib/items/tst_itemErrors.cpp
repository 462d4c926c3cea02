#include <QtTest>

#include <QTemporaryDir>

#include <functional>
#include <memory>

#include <openssl/err.h>

#include "ScriptedShell.h"
#include "TestFiles.h"
#include "TestPki.h"
#include "errorOf.h"
#include "opensslInit.h"
#include "pki_crl.h"
#include "pki_key.h"
#include "pki_pkcs12.h"
#include "pki_pkcs7.h"
#include "pki_x509.h"
#include "pki_x509req.h"

namespace {

// A revocation list the library decodes, but whose one entry carries a
// certificate-issuer extension with an empty value: decoding it leaves
// "too small" in the error queue. Hand-made (short signature).
const char ODD_CRL_HEX[] =
    "308198308180020101300d06092a864886f70d01010b05003027310b300906035504061302555331183016"
    "06035504030c0f63727970746f6772617068792e696f180f32303135303130313030303030305a180f3230"
    "3136303130313030303030305a3021301f020100180f32303135303130313030303030305a300930070603"
    "551d1d0400300d06092a864886f70d01010b0500030400010203";

// Puts an entry into the error queue as an earlier operation might leave it.
void leaveStaleError()
{
    ERR_raise_data(ERR_LIB_ASN1, ERR_R_NESTED_ASN1_ERROR, "left over");
}

using Maker = std::function<void(const QString &dir)>;

} // namespace

Q_DECLARE_METATYPE(Maker)

// The library's error queue belongs to the operation that fills it: a
// decode that succeeds leaves nothing behind, and nothing throws for an
// entry some earlier operation left. Files too large for any item are
// refused before they are read.
class tst_itemErrors : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init() { ERR_clear_error(); }
    void cleanup() { ERR_clear_error(); }

    void oddListLeavesQueueEmpty_data();
    void oddListLeavesQueueEmpty();
    void staleErrorBreaksNoItem_data();
    void staleErrorBreaksNoItem();
    void oversizedFileRefusedUnread_data();
    void oversizedFileRefusedUnread();

private:
    QString path(const QString &name) const { return dir.filePath(name); }

    QTemporaryDir dir;
    std::unique_ptr<ScriptedShell> shell;
};

void tst_itemErrors::initTestCase()
{
    QVERIFY(opensslInit());
    QVERIFY(dir.isValid());
    shell = std::make_unique<ScriptedShell>();
    shell->workDir = dir.path();
    QVERIFY(TestFiles::writeAll(path("odd.crl"), QByteArray::fromHex(ODD_CRL_HEX)));
    QVERIFY(TestPki::selfSigned(dir.path(), "ca", "/CN=Hygiene CA"));
}

void tst_itemErrors::oddListLeavesQueueEmpty_data()
{
    QTest::addColumn<bool>("fromRecord");
    QTest::newRow("file") << false;
    QTest::newRow("record body") << true;
}

void tst_itemErrors::oddListLeavesQueueEmpty()
{
    QFETCH(bool, fromRecord);
    pki_crl odd;
    if (fromRecord)
        TestPki::loadBody(odd, QByteArray::fromHex(ODD_CRL_HEX));
    else
        odd.loadFromFile(path("odd.crl"));
    QCOMPARE(odd.revokedCount(), 1);
    QCOMPARE(ERR_peek_error(), 0ul);

    // The next list is made, read and issued as if the odd one never was.
    QCOMPARE(errorOf([&] {
                 pki_crl next;
                 next.loadFromFile(path("odd.crl"));
                 pki_crl another;
                 TestPki::loadBody(another, next.toData());
             }),
             QString());
}

void tst_itemErrors::staleErrorBreaksNoItem_data()
{
    QTest::addColumn<Maker>("make");
    QTest::newRow("revocation list") << Maker([](const QString &) { pki_crl c; });
    QTest::newRow("request") << Maker([](const QString &) { pki_x509req r; });
    QTest::newRow("key") << Maker([](const QString &) { pki_key k; });
    QTest::newRow("public copy of a key") << Maker([](const QString &d) {
        pki_key k;
        k.loadFromFile(d + "/ca.key");
        leaveStaleError();
        pki_key copy(&k);
    });
    QTest::newRow("certificate copy") << Maker([](const QString &d) {
        pki_x509 c;
        c.loadFromFile(d + "/ca.pem");
        c.getCert(); // decoded, so the copy duplicates the library's object
        leaveStaleError();
        pki_x509 copy(&c);
    });
    QTest::newRow("PKCS#7") << Maker([](const QString &) { pki_pkcs7 p; });
    QTest::newRow("PKCS#12 container") << Maker([](const QString &d) {
        pki_x509 c;
        c.loadFromFile(d + "/ca.pem");
        leaveStaleError();
        pki_pkcs12 p("alias", &c, nullptr, nullptr);
    });
}

void tst_itemErrors::staleErrorBreaksNoItem()
{
    QFETCH(Maker, make);
    leaveStaleError();
    QCOMPARE(errorOf([&] { make(dir.path()); }), QString());
}

void tst_itemErrors::oversizedFileRefusedUnread_data()
{
    QTest::addColumn<Maker>("load");
    QTest::newRow("certificate") << Maker([](const QString &f) { pki_x509().loadFromFile(f); });
    QTest::newRow("request") << Maker([](const QString &f) { pki_x509req().loadFromFile(f); });
    QTest::newRow("revocation list") << Maker([](const QString &f) { pki_crl().loadFromFile(f); });
    QTest::newRow("PKCS#7") << Maker([](const QString &f) { pki_pkcs7().loadFromFile(f); });
    QTest::newRow("PKCS#12") << Maker([](const QString &f) { pki_pkcs12 p(f, nullptr); });
}

void tst_itemErrors::oversizedFileRefusedUnread()
{
    QFETCH(Maker, load);
    // Sparse: no disk is used, and reading it whole would need 64 GiB.
    const QString huge = path("huge.bin");
    {
        QFile f(huge);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QVERIFY(f.resize(qint64(64) << 30));
    }
    const QString err = errorOf([&] { load(huge); });
    QVERIFY2(err.startsWith("文件太大") && err.contains("'" + huge + "'"), qPrintable(err));

    // One byte over the limit is refused, the limit itself is read (and
    // then fails as what it is: no item).
    {
        QFile f(huge);
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(f.resize(pki_base::MAX_FILE_BYTES + 1));
    }
    QVERIFY(errorOf([&] { load(huge); }).startsWith("文件太大"));
    QFile::remove(huge);
}

QTEST_MAIN(tst_itemErrors)
#include "tst_itemErrors.moc"
