#include <QtTest>

#include <QMainWindow>
#include <QTemporaryDir>
#include <QTreeWidget>

#include "CertDetail.h"
#include "ClickLabel.h"
#include "CrlDetail.h"
#include "KeyDetail.h"
#include "ListSession.h"
#include "MessageBox.h"
#include "ModalDriver.h"
#include "NestedModalWatch.h"
#include "ScriptedShell.h"
#include "TestFiles.h"
#include "TestPki.h"
#include "dbLists.h"
#include "db_crl.h"
#include "db_key.h"
#include "db_x509.h"
#include "oidFiles.h"
#include "opensslInit.h"
#include "pki_crl.h"
#include "pki_key.h"
#include "pki_x509.h"

namespace {

using ModalDriver::whenModal;

QString u(const char *s) { return QString::fromUtf8(s); }

const QColor green(32, 192, 32);
const QColor red(192, 32, 32);

QColor textColour(const QWidget *w)
{
    return w->palette().color(QPalette::Active, QPalette::WindowText);
}

// What a dialog opened from a link shows: its kind and the name in it.
QString shownBy(QWidget *w)
{
    if (auto *c = qobject_cast<CertDetail *>(w))
        return "certificate " + c->descr->text();
    if (auto *k = qobject_cast<KeyDetail *>(w))
        return "key " + k->keyDesc->text();
    if (auto *r = qobject_cast<CrlDetail *>(w))
        return "revocation list " + r->descr->text();
    return QString("other ") + w->metaObject()->className();
}

} // namespace

// The detail dialogs as the tabs open them: the names they show link to
// the items they name, and a double click on a link opens that item's own
// detail dialog on top. Links to nothing are greyed out and open nothing.
class tst_detail_links : public QObject, private ListSession
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void certificateLinks_data();
    void certificateLinks();
    void revokedCertificateSaysSince();
    void revocationListNamesWhatItRevokes();
    void revocationListWithoutIssuer();

private:
    QString path(const QString &name) const { return dir.filePath(name); }
    void importKey(const QString &name);
    void importCert(const QString &name);
    pki_x509 *cert(const QString &name) const;
    pki_crl *importCrl(const QString &file, const QString &name);
    // Opens the detail dialog of item as a double click in the tab does and
    // hands it to f while it is open.
    void openDetail(db_base *list, pki_base *item, const std::function<void(QWidget *)> &f);
    // Double-clicks label inside the open dialog outer; returns what the
    // dialog it opened showed, empty when none opened.
    QString followLink(QWidget *outer, ClickLabel *label);

    QTemporaryDir dir;
    QStringList boxes;
};

void tst_detail_links::initTestCase()
{
    QVERIFY(opensslInit());
    QVERIFY(dir.isValid());
    loadOidFile();
    const QString d = dir.path();
    const QStringList ca{ "-addext", "basicConstraints=critical,CA:TRUE" };
    // "ca" signed "leaf" (serial 0x11); "other" signed "stranger" (0x12);
    // "gone" signed "lost" (0x13) but is never in the list.
    QVERIFY(TestPki::selfSigned(d, "ca", "/CN=Link CA", ca));
    QVERIFY(TestPki::selfSigned(d, "other", "/CN=Other CA", ca));
    QVERIFY(TestPki::selfSigned(d, "gone", "/CN=Gone CA", ca));
    QVERIFY(TestPki::issued(d, "leaf", "/CN=Leaf", "ca", 0x11));
    QVERIFY(TestPki::issued(d, "stranger", "/CN=Stranger", "other", 0x12));
    QVERIFY(TestPki::issued(d, "lost", "/CN=Lost", "gone", 0x13));
    // The CA's list revokes its leaf, a serial only "other" issued, and a
    // serial nobody issued; the gone CA's list revokes its own leaf.
    auto crl = [&](const QString &issuer, const QByteArray &index) {
        QVERIFY(TestFiles::writeAll(path(issuer + ".txt"), index));
        QVERIFY(TestFiles::writeAll(path(issuer + ".cnf"),
                                    "[ca]\ndefault_ca=d\n[d]\ndatabase=" + issuer.toUtf8() +
                                        ".txt\ndefault_md=sha256\ndefault_crl_days=30\n"));
        QVERIFY(!TestFiles::runOpenssl({ "ca", "-config", issuer + ".cnf", "-gencrl", "-keyfile",
                                         issuer + ".key", "-cert", issuer + ".pem", "-out",
                                         issuer + ".crl" },
                                       d)
                     .isNull());
    };
    crl("ca", "R\t491231235959Z\t300102030405Z\t11\tunknown\t/CN=Leaf\n"
              "R\t491231235959Z\t300102030405Z\t12\tunknown\t/CN=Stranger\n"
              "R\t491231235959Z\t300102030405Z\t99\tunknown\t/CN=Nobody\n");
    crl("gone", "R\t491231235959Z\t300102030405Z\t13\tunknown\t/CN=Lost\n");
    MessageBox::setAnswerer([this](QMessageBox::Icon, const QString &text, const QStringList &) {
        boxes << text;
        return 0;
    });
}

void tst_detail_links::init()
{
    beginSession(dir.path(), "database pw", { KEY_RECORD, REQ_RECORD, CERT_RECORD, CRL_RECORD });
    boxes.clear();
    openLists();
    importKey("ca");
    importKey("leaf");
    for (const char *name : { "ca", "other", "leaf", "stranger", "lost" })
        importCert(name);
    QVERIFY2(shell->errors.isEmpty(), qPrintable(shell->errors.join('\n')));
}

void tst_detail_links::cleanup()
{
    endSession();
}

void tst_detail_links::importKey(const QString &name)
{
    auto *k = new pki_key(QString());
    k->loadFromFile(path(name + ".key"));
    k->setIntName(name + " key");
    lists.keyDb->importPKI(k);
}

void tst_detail_links::importCert(const QString &name)
{
    auto *c = new pki_x509(QString());
    c->loadFromFile(path(name + ".pem"));
    c->setIntName(name);
    lists.certDb->importPKI(c);
}

pki_x509 *tst_detail_links::cert(const QString &name) const
{
    return qobject_cast<pki_x509 *>(lists.certDb->findByName(name));
}

pki_crl *tst_detail_links::importCrl(const QString &file, const QString &name)
{
    auto *crl = new pki_crl(QString());
    crl->loadFromFile(path(file));
    crl->setIntName(name);
    return qobject_cast<pki_crl *>(lists.crlDb->importPKI(crl));
}

void tst_detail_links::openDetail(db_base *list, pki_base *item,
                                  const std::function<void(QWidget *)> &f)
{
    bool shown = false;
    whenModal([&](QWidget *w) {
        shown = true;
        f(w);
    });
    list->showItem(list->indexOf(item));
    QVERIFY(shown);
}

QString tst_detail_links::followLink(QWidget *outer, ClickLabel *label)
{
    QString opened;
    NestedModalWatch watch(outer, [&](QWidget *w) { opened = shownBy(w); });
    QTest::mouseDClick(label, Qt::LeftButton);
    // A dialog that opened has been closed again by now; anything that
    // would open late still has its chance.
    QTest::qWait(20);
    return opened;
}

void tst_detail_links::certificateLinks_data()
{
    QTest::addColumn<QString>("of");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QString>("opens");
    QTest::newRow("key of leaf") << "leaf" << "privKey" << "leaf key" << true << "key leaf key";
    QTest::newRow("signer of leaf") << "leaf" << "signCert" << "ca" << true << "certificate ca";
    QTest::newRow("key of CA") << "ca" << "privKey" << "ca key" << true << "key ca key";
    QTest::newRow("self-signed") << "ca" << "signCert" << u("自签署") << true << "";
    QTest::newRow("no key") << "stranger" << "privKey" << u("无效") << false << "";
    QTest::newRow("signer held, no key")
        << "stranger" << "signCert" << "other" << true << "certificate other";
    QTest::newRow("signer not held") << "lost" << "signCert" << u("签署者未知") << false << "";
}

void tst_detail_links::certificateLinks()
{
    QFETCH(QString, of);
    QFETCH(QString, label);
    QFETCH(QString, text);
    QFETCH(bool, enabled);
    QFETCH(QString, opens);
    // A certificate that happens to bear the self-signed text opens
    // nothing either: the label names no item.
    if (of == "ca" && label == "signCert")
        QVERIFY(lists.certDb->setData(lists.certDb->indexOf(cert("other")), u("自签署")));
    QString opened = "-";
    openDetail(lists.certDb, cert(of), [&](QWidget *w) {
        auto *dlg = qobject_cast<CertDetail *>(w);
        QVERIFY(dlg);
        QCOMPARE(dlg->descr->text(), of);
        auto *link = dlg->findChild<ClickLabel *>(label);
        QVERIFY(link);
        QCOMPARE(link->text(), text);
        QCOMPARE(link->isEnabled(), enabled);
        if (enabled)
            QCOMPARE(textColour(link), green);
        opened = followLink(w, link);
        // Back in the first dialog, which is still open.
        QCOMPARE(QApplication::activeModalWidget(), w);
    });
    QCOMPARE(opened, opens);
    QVERIFY(boxes.isEmpty());
    QVERIFY(shell->errors.isEmpty());
}

// A certificate that a held revocation list revokes says so, and since
// when, whatever else holds for it.
void tst_detail_links::revokedCertificateSaysSince()
{
    importCrl("ca.crl", "ca list");
    QVERIFY(cert("leaf")->isRevoked());
    openDetail(lists.certDb, cert("leaf"), [&](QWidget *w) {
        auto *dlg = qobject_cast<CertDetail *>(w);
        QVERIFY(dlg);
        QVERIFY2(dlg->dateValid->text().startsWith(u("吊销：")), qPrintable(dlg->dateValid->text()));
        QVERIFY(dlg->dateValid->text().contains("2030"));
        QCOMPARE(textColour(dlg->dateValid), red);
        QCOMPARE(dlg->trustState->text(), u("不信任"));
    });
    openDetail(lists.certDb, cert("stranger"), [&](QWidget *w) {
        auto *dlg = qobject_cast<CertDetail *>(w);
        QVERIFY(dlg);
        QCOMPARE(dlg->dateValid->text(), u("有效"));
    });
}

void tst_detail_links::revocationListNamesWhatItRevokes()
{
    pki_crl *crl = importCrl("ca.crl", "ca list");
    QVERIFY(crl);
    QString opened;
    openDetail(lists.crlDb, crl, [&](QWidget *w) {
        auto *dlg = qobject_cast<CrlDetail *>(w);
        QVERIFY(dlg);
        QCOMPARE(dlg->descr->text(), QString("ca list"));
        QCOMPARE(dlg->issuerIntName->text(), QString("ca"));
        QVERIFY(dlg->issuerIntName->isEnabled());
        QCOMPARE(textColour(dlg->issuerIntName), green);
        // The signature verifies with the issuer's key.
        QCOMPARE(dlg->signCheck->text(), QString("sha256WithRSAEncryption"));
        QCOMPARE(textColour(dlg->signCheck), green);
        // Every entry in the list's order: the leaf by its name; 12 is a
        // serial only another CA issued, 99 one nobody did.
        QStringList rows;
        for (int i = 0; i < dlg->certList->topLevelItemCount(); i++) {
            const QTreeWidgetItem *row = dlg->certList->topLevelItem(i);
            rows << row->text(0) + " " + row->text(1);
            QVERIFY(row->text(2).startsWith("2030-01-02"));
        }
        QCOMPARE(rows, QStringList({ "leaf 11", u("未知的证书 12"), u("未知的证书 99") }));
        opened = followLink(w, dlg->issuerIntName);
    });
    QCOMPARE(opened, QString("certificate ca"));

    // Renamed, the issuer is still found: the link follows the name shown.
    QVERIFY(lists.certDb->setData(lists.certDb->indexOf(cert("ca")), QString("renamed ca")));
    openDetail(lists.crlDb, crl, [&](QWidget *w) {
        auto *dlg = qobject_cast<CrlDetail *>(w);
        QVERIFY(dlg);
        QCOMPARE(dlg->issuerIntName->text(), QString("renamed ca"));
        opened = followLink(w, dlg->issuerIntName);
    });
    QCOMPARE(opened, QString("certificate renamed ca"));
    QVERIFY(boxes.isEmpty());
    QVERIFY(shell->errors.isEmpty());
}

void tst_detail_links::revocationListWithoutIssuer()
{
    pki_crl *crl = importCrl("gone.crl", "gone list");
    QVERIFY(crl);
    QVERIFY(!cert("lost")->isRevoked());
    QString opened = "-";
    openDetail(lists.crlDb, crl, [&](QWidget *w) {
        auto *dlg = qobject_cast<CrlDetail *>(w);
        QVERIFY(dlg);
        QCOMPARE(dlg->issuerIntName->text(), u("未知签发者"));
        QVERIFY(!dlg->issuerIntName->isEnabled());
        QCOMPARE(dlg->signCheck->text(), u("不能验证"));
        QVERIFY(!dlg->signCheck->isEnabled());
        QCOMPARE(dlg->certList->topLevelItemCount(), 1);
        QCOMPARE(dlg->certList->topLevelItem(0)->text(0), u("未知的证书"));
        QCOMPARE(dlg->certList->topLevelItem(0)->text(1), QString("13"));
        opened = followLink(w, dlg->issuerIntName);
    });
    QCOMPARE(opened, QString());

    // The issuer deleted: the list it issued forgets it.
    pki_crl *list = importCrl("ca.crl", "ca list");
    lists.certDb->deleteItem(cert("ca"));
    openDetail(lists.crlDb, list, [&](QWidget *w) {
        auto *dlg = qobject_cast<CrlDetail *>(w);
        QVERIFY(dlg);
        QCOMPARE(dlg->issuerIntName->text(), u("未知签发者"));
        opened = followLink(w, dlg->issuerIntName);
        QCOMPARE(dlg->certList->topLevelItem(0)->text(0), u("未知的证书"));
    });
    QCOMPARE(opened, QString());
}

QTEST_MAIN(tst_detail_links)
#include "tst_detail_links.moc"
