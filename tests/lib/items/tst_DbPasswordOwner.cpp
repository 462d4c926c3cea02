#include <QtTest>

#include <QTemporaryDir>

#include <memory>

#include "DbPasswordOwner.h"
#include "MessageBox.h"
#include "ScriptedShell.h"
#include "db_file.h"
#include "errorEx.h"
#include "errorOf.h"
#include "opensslInit.h"
#include "pki_key.h"

namespace {

const QByteArray ZEROS(MAX_PASS_LENGTH, '\0');

QByteArray dbPassword()
{
    return QByteArray(pki_key::dbPassword, MAX_PASS_LENGTH);
}

QByteArray oldDbPassword()
{
    return QByteArray(pki_key::oldDbPassword, MAX_PASS_LENGTH);
}

} // namespace

// The one holder of the database password: what it asks for and holds, and
// that nothing of it stays in memory once it is gone, however the opening
// ended.
class tst_DbPasswordOwner : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void opening_data();
    void opening();
    void stalePasswordIsAskedAgain();
    void holdReplacesAndWipes_data();
    void holdReplacesAndWipes();

private:
    QTemporaryDir dir;
    std::unique_ptr<ScriptedShell> shell;
    QStringList boxes;
    // Thrown by the box after a wrong answer, when set: an exception in the
    // middle of the opening.
    bool boxThrows = false;
};

void tst_DbPasswordOwner::initTestCase()
{
    QVERIFY(opensslInit());
    QVERIFY(dir.isValid());
}

void tst_DbPasswordOwner::init()
{
    shell = std::make_unique<ScriptedShell>();
    boxes.clear();
    boxThrows = false;
    MessageBox::setAnswerer([this](QMessageBox::Icon, const QString &text, const QStringList &) {
        boxes << text;
        if (boxThrows)
            throw errorEx("box gone", "test");
        return 0;
    });
}

void tst_DbPasswordOwner::cleanup()
{
    MessageBox::setAnswerer(nullptr);
    shell.reset();
}

// Each way an opening can end: while the owner lives the password and its
// digest are held only when it opened; at its end, and at once when it
// did not open, both are gone.
void tst_DbPasswordOwner::opening_data()
{
    QTest::addColumn<QString>("stored");      // the database's password; null: no digest stored
    QTest::addColumn<QStringList>("answers"); // a null entry cancels
    QTest::addColumn<bool>("throws");         // the warning after a wrong answer throws
    QTest::addColumn<bool>("opened");
    QTest::addColumn<QStringList>("prompts");
    const QString unlock = QString::fromUtf8("请输入解锁数据库的口令");
    const QString fresh = QString::fromUtf8("请输入用于加密数据库内私钥的口令");
    QTest::newRow("right password") << "pw" << QStringList{ "pw" } << false << true
                                    << QStringList{ unlock };
    QTest::newRow("wrong, then right") << "pw" << QStringList{ "no", "pw" } << false << true
                                       << QStringList{ unlock, unlock };
    QTest::newRow("empty password, no prompt") << "" << QStringList() << false << true
                                               << QStringList();
    QTest::newRow("cancelled") << "pw" << QStringList{ "no", QString() } << false << false
                               << QStringList{ unlock, unlock };
    QTest::newRow("exception while asking") << "pw" << QStringList{ "no", "pw" } << true << false
                                            << QStringList{ unlock };
    QTest::newRow("new password") << QString() << QStringList{ "new" } << false << true
                                  << QStringList{ fresh };
    QTest::newRow("new password cancelled") << QString() << QStringList{ QString() } << false
                                            << false << QStringList{ fresh };
}

void tst_DbPasswordOwner::opening()
{
    QFETCH(QString, stored);
    QFETCH(QStringList, answers);
    QFETCH(bool, throws);
    QFETCH(bool, opened);
    QFETCH(QStringList, prompts);
    db_file db(dir.filePath(QString("%1.vdb").arg(QTest::currentDataTag())));
    const QString digest = stored.isNull() ? QString()
                                           : pki_key::passwordDigest(stored.toLatin1().constData());
    shell->answers = answers;
    boxThrows = throws;
    {
        DbPasswordOwner owner;
        bool result = false;
        const QString error = errorOf([&] { result = owner.open(db, digest, nullptr); });
        QCOMPARE(error.isEmpty(), !throws);
        QCOMPARE(result, opened);
        QCOMPARE(shell->prompts, prompts);
        if (opened) {
            const QString pass = answers.isEmpty() ? QString() : answers.last();
            QCOMPARE(QByteArray(pki_key::dbPassword), pass.toLatin1());
            QCOMPARE(pki_key::dbPasswordHash, pki_key::passwordDigest(pass.toLatin1().constData()));
            QCOMPARE(owner.digest(), pki_key::dbPasswordHash);
            QCOMPARE(owner.digestIsNew(), stored.isNull());
            QVERIFY(pki_key::dbPasswordValid());
        } else {
            QCOMPARE(dbPassword(), ZEROS);
            QVERIFY(pki_key::dbPasswordHash.isEmpty());
        }
    }
    QCOMPARE(dbPassword(), ZEROS);
    QVERIFY(pki_key::dbPasswordHash.isEmpty());
}

// A password held before is no answer for the database being opened: it
// is asked for, even when the one held would be right.
void tst_DbPasswordOwner::stalePasswordIsAskedAgain()
{
    db_file db(dir.filePath("stale.vdb"));
    DbPasswordOwner owner;
    owner.hold("pw");
    shell->queueCancel();
    QVERIFY(!owner.open(db, pki_key::passwordDigest("pw"), nullptr));
    QCOMPARE(shell->prompts, QStringList(QString::fromUtf8("请输入解锁数据库的口令")));
    QCOMPARE(dbPassword(), ZEROS);
    QVERIFY(pki_key::dbPasswordHash.isEmpty());
}

// Holding without asking, for either buffer: at most MAX_PASS_LENGTH - 1
// bytes, each hold in place of the last, the buffer wiped at the end.
void tst_DbPasswordOwner::holdReplacesAndWipes_data()
{
    QTest::addColumn<bool>("oldDump");
    QTest::newRow("database password") << false;
    QTest::newRow("old dump's password") << true;
}

void tst_DbPasswordOwner::holdReplacesAndWipes()
{
    QFETCH(bool, oldDump);
    auto held = oldDump ? oldDbPassword : dbPassword;
    {
        DbPasswordOwner owner(oldDump ? DbPasswordOwner::oldDumpPassword
                                      : DbPasswordOwner::databasePassword);
        owner.hold(QByteArray(60, 'x').constData());
        QCOMPARE(held(), QByteArray(MAX_PASS_LENGTH - 1, 'x') + '\0');
        owner.hold("short");
        QCOMPARE(held(), QByteArray("short") + QByteArray(MAX_PASS_LENGTH - 5, '\0'));
        QCOMPARE(pki_key::dbPasswordValid(), !oldDump);
        // The other buffer is none of its business.
        QCOMPARE(oldDump ? dbPassword() : oldDbPassword(), ZEROS);
    }
    QCOMPARE(held(), ZEROS);
    QVERIFY(pki_key::dbPasswordHash.isEmpty());
}

QTEST_MAIN(tst_DbPasswordOwner)
#include "tst_DbPasswordOwner.moc"
