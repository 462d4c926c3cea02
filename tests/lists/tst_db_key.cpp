/*
 * Tests the key list (db_key) against a real database file in a temporary directory: generating
 * keys through the dialog and directly, importing every key file form, merging and refusing
 * duplicates, renaming and deleting, exporting in each format, switching a key's own password, and
 * the context menu and detail dialog. Fixture key files are made once with the openssl command
 * line through run(), and later read back with it to check exports. Each test opens a fresh
 * session through ListSession, so listsOpened() and listsClosing() keep the keys pointer and its
 * model tester in step. Results are checked on the list, on signal spies, on recorded message
 * boxes and shell errors, and on the raw records read from the file with allRecords() and
 * liveRecords().
 */
#include <QtTest>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QProgressBar>
#include <QStatusBar>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <new>

#include "ExportKey.h"
#include "FailingWrites.h"
#include "KeyDetail.h"
#include "KeyGenerator.h"
#include "ListSession.h"
#include "MessageBox.h"
#include "ScriptedShell.h"
#include "TestFiles.h"
#include "dbLists.h"
#include "db_file.h"
#include "db_key.h"
#include "db_reader.h"
#include "errorOf.h"
#include "opensslInit.h"
#include "ModalDriver.h"
#include "pki_key.h"

namespace {

using ModalDriver::whenModal;
using ModalDriver::whenPopup;

// Password the session database is opened with.
const QString DBPASS = "database pw";
// Password a key is given when switched to its own password.
const QString OWNPASS = "own secret";
// Password protecting the encrypted fixture files and the encrypted exports, so openssl can read
// them back with -passin.
const QString FILEPASS = "file secret";

// One record as read straight from the database file: header name, type and flags, plus the body
// bytes that follow the header.
struct Record {
    QString name;
    int type;
    int flags;
    QByteArray body;
};

// Every record of the file in file order, erased and outdated ones too.
QList<Record> allRecords(const QString &db)
{
    // The list starts empty, so a file with no records or an unreadable start gives an empty list.
    QList<Record> out;
    db_file f(db);
    // Position on the first record; the loop ends at the file's end or as soon as next() reports a
    // non-zero result, so a broken record stops the walk rather than looping.
    f.first(0);
    while (!f.isEnd()) {
        db_header h;
        const QByteArray body = f.loadRecord(&h);
        // A write's confirmation is no record of an item.
        if (!(h.flags & RECORD_CONFIRMS))
            out << Record{ db_file::headerName(h), int(h.type), int(h.flags), body };
        if (f.next(0) != 0)
            break;
    }
    return out;
}

QList<Record> liveRecords(const QString &db, int type)
{
    // Keeps only records of the given type that are not flagged deleted; for a merged key this
    // leaves the private record and drops the flagged public one.
    QList<Record> out;
    for (const Record &r : allRecords(db))
        if (r.type == type && !(r.flags & RECORD_DELETED))
            out << r;
    return out;
}




// Menu entry texts in menu order, separators left out, so the comparison in contextMenu() depends
// only on the visible entries.
QStringList actionTexts(const QMenu *m)
{
    QStringList texts;
    for (const QAction *a : m->actions())
        if (!a->isSeparator())
            texts << a->text();
    return texts;
}

}

// The private ListSession base supplies the session: mainwin, shell, lists, dbName,
// beginSession(), openLists() and endSession() are all used from it here.
class tst_db_key : public QObject, private ListSession
{
    Q_OBJECT

private slots:
    // Runs once: fixture keys, file forms and the message box answerer.
    void initTestCase();
    // Runs before each test: a fresh database restricted to key records and cleared box state.
    void init();
    void cleanup();

    void generateThroughDialog_data();
    void generateThroughDialog();
    void dialogRefusesBeforeStarting_data();
    void dialogRefusesBeforeStarting();
    void generationRefusedSizes_data();
    void generationRefusedSizes();
    void keyLengthFromText_data();
    void keyLengthFromText();
    void generationKeepsEventLoopRunning();
    void oneGenerationAtATime();
    void cancelledGenerationStoresNothing();
    void returnAcceptsTypedLength();
    void keyReachesOnlyItsRequester();
    void generatedKeyStoreFailureIsShown_data();
    void generatedKeyStoreFailureIsShown();
    void settleGeneration_data();
    void settleGeneration();

    void importEveryFormat_data();
    void importEveryFormat();
    void importRules_data();
    void importRules();
    void mergeKeepsNameAndReplacesRecord();
    void failedMergeChangesNothing();
    void rejectsOtherItems();

    void renameAndDelete();
    void listPrivateKeys();

    void exportEveryForm_data();
    void exportEveryForm();
    void exportRefusesClearTextWhenEncryptTicked_data();
    void exportRefusesClearTextWhenEncryptTicked();
    void exportResolvesBareNames();
    void exportThroughDialog_data();
    void exportThroughDialog();
    void exportNeverWritesTheDatabase_data();
    void exportNeverWritesTheDatabase();
    void exportDialogRefusesTheDatabase();
    void exportEmptyPasswordIsSaidPlainly_data();
    void exportEmptyPasswordIsSaidPlainly();

    void ownPasswordSwitches();
    void ownPasswordCancelKeepsRecord();
    void ownPasswordSaveFailureRestoresKey();

    void contextMenu_data();
    void contextMenu();
    void showDetails();
    void readsKeysBack();

private:
    // Absolute path of a file inside the temporary directory.
    QString path(const QString &name) const { return dir.filePath(name); }
    // Runs openssl in the temporary directory; a null result means the exit code differed from
    // expectedRc.
    QByteArray run(const QStringList &args, int expectedRc = 0);
    // A key loaded from a fixture file, as the import descriptors do.
    pki_key *loadKey(const QString &file);
    // A second key list on the same database file, used to check what a fresh read of the file
    // yields; the caller owns it.
    db_key *newList();
    // Picks up the key list of freshly opened lists and starts a model tester on it.
    void listsOpened() override;
    // Drops the tester and the pointer before the lists go away, so the tester never watches a
    // deleted model.
    void listsClosing() override;
    // The answer given to the next message boxes; their texts are recorded.
    void answerBoxes(int answer) { boxAnswer = answer; }
    // Polls until the list's generation ends; false if it is still running after the time limit.
    bool waitForGeneration(db_key *keys);

    // Holds the database and every fixture file; all relative openssl paths resolve inside it.
    QTemporaryDir dir;
    // Key list of the current session; null between listsClosing() and the next listsOpened().
    db_key *keys = nullptr;
    // Checks the model's consistency for the whole test and reports through QtTest.
    std::unique_ptr<QAbstractItemModelTester> tester;
    // Texts of the message boxes shown since init(), in order.
    QStringList boxes;
    // Button index returned by the answerer for every box; its meaning depends on the box asked.
    int boxAnswer = 0;
};

QByteArray tst_db_key::run(const QStringList &args, int expectedRc)
{
    QByteArray out;
    // The openssl output is captured into out and the exit code compared with what the caller
    // expects.
    const int rc = TestFiles::openssl(args, dir.path(), &out);
    if (rc != expectedRc) {
        qWarning() << "openssl" << args << "gave" << rc << out;
        // Null marks failure; callers test with isNull().
        return QByteArray();
    }
    // A successful run with no output still returns an empty but non-null array, so success is
    // never mistaken for failure.
    return out.isNull() ? QByteArray("") : out;
}

void tst_db_key::initTestCase()
{
    QVERIFY(opensslInit());
    QVERIFY(dir.isValid());
    // Lets pki_key pointers travel in queued signals and be read from QSignalSpy arguments, as in
    // importRules().
    qRegisterMetaType<pki_key *>();
    // One RSA and one DSA key, and every file form the command line writes.
    QVERIFY(!run({ "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out",
                   "rsa.pem" }).isNull());
    // DSA keys need parameters first; they are written to dsaparam.pem and the key is made from
    // them on the next line.
    QVERIFY(!run({ "genpkey", "-genparam", "-algorithm", "DSA", "-pkeyopt",
                   "dsa_paramgen_bits:1024", "-out", "dsaparam.pem" }).isNull());
    QVERIFY(!run({ "genpkey", "-paramfile", "dsaparam.pem", "-out", "dsa.pem" }).isNull());
    // For each algorithm: traditional PEM, traditional PEM under DES3, traditional DER, PKCS#8
    // plain PEM and DER, PKCS#8 encrypted PEM and DER, and the public key as PEM and DER; the
    // names built here are the ones importEveryFormat_data() and later tests load.
    for (const QString t : { "rsa", "dsa" }) {
        const QString in = t + ".pem";
        QStringList trad = { t, "-in", in };
        // Only the rsa command gets -traditional, so it writes the traditional form instead of
        // PKCS#8.
        if (t == "rsa")
            trad << "-traditional";
        QVERIFY(!run(trad + QStringList{ "-out", t + "_trad.pem" }).isNull());
        QVERIFY(!run(trad + QStringList{ "-des3", "-passout", "pass:" + FILEPASS, "-out",
                                         t + "_trad_des3.pem" }).isNull());
        QVERIFY(!run(trad + QStringList{ "-outform", "DER", "-out", t + "_trad.der" }).isNull());
        QVERIFY(!run({ "pkcs8", "-topk8", "-nocrypt", "-in", in, "-out", t + "_p8.pem" }).isNull());
        QVERIFY(!run({ "pkcs8", "-topk8", "-nocrypt", "-in", in, "-outform", "DER", "-out",
                       t + "_p8.der" }).isNull());
        QVERIFY(!run({ "pkcs8", "-topk8", "-in", in, "-passout", "pass:" + FILEPASS, "-out",
                       t + "_p8enc.pem" }).isNull());
        QVERIFY(!run({ "pkcs8", "-topk8", "-in", in, "-passout", "pass:" + FILEPASS,
                       "-outform", "DER", "-out", t + "_p8enc.der" }).isNull());
        QVERIFY(!run({ "pkey", "-in", in, "-pubout", "-out", t + "_pub.pem" }).isNull());
        QVERIFY(!run({ "pkey", "-in", in, "-pubout", "-outform", "DER", "-out",
                       t + "_pub.der" }).isNull());
    }
    // PVK without a password, for RSA only.
    QVERIFY(!run({ "rsa", "-in", "rsa.pem", "-outform", "PVK", "-pvk-none", "-out", "rsa.pvk" })
                 .isNull());
    // Every message box is answered here: its text is recorded in boxes and the current boxAnswer
    // is returned, so tests set the answer before the box appears and check the texts afterwards.
    MessageBox::setAnswerer([this](QMessageBox::Icon, const QString &text, const QStringList &) {
        boxes << text;
        return boxAnswer;
    });
}

void tst_db_key::init()
{
    // Each test gets its own database under DBPASS, restricted to key records.
    beginSession(dir.path(), DBPASS, { KEY_RECORD });
    boxes.clear();
    boxAnswer = 0;
    // QMainWindow::statusBar() creates the status bar if there is none, so the progress bar
    // lookups in the generation tests have a bar to search.
    mainwin->statusBar();
    openLists();
}

void tst_db_key::cleanup()
{
    endSession();
}

void tst_db_key::listsOpened()
{
    keys = lists.keyDb;
    // Created on each new list, so a list reopened in the same test is watched too.
    tester.reset(new QAbstractItemModelTester(keys, QAbstractItemModelTester::FailureReportingMode::QtTest));
}

void tst_db_key::listsClosing()
{
    tester.reset();
    keys = nullptr;
}

db_key *tst_db_key::newList()
{
    // Built on the session's file and main window; reading a list from the file is what
    // readsKeysBack() and mergeKeepsNameAndReplacesRecord() rely on.
    return new db_key(dbName, mainwin, &lists);
}

pki_key *tst_db_key::loadKey(const QString &file)
{
    // Ownership passes to the caller; once imported, the list holds it, and a refused import
    // deletes it, as importRules() counts.
    auto *k = new pki_key();
    k->loadFromFile(path(file));
    return k;
}

bool tst_db_key::waitForGeneration(db_key *list)
{
    QElapsedTimer t;
    t.start();
    // QTest::qWait keeps the event loop running, so the worker's end is delivered; the limit is
    // 120 seconds, polled every 5 ms.
    while (list->isGenerating() && t.elapsed() < 120000)
        QTest::qWait(5);
    // Reads the state again rather than trusting the loop condition, so a time-out returns false.
    return !list->isGenerating();
}

// ---- generation -----------------------------------------------------------------

void tst_db_key::generateThroughDialog_data()
{
    // Row chosen in the dialog's type combo box: 0 is RSA and 1 is DSA, as the row names show.
    QTest::addColumn<int>("typeRow");
    // Row in the length combo box, in the order 512, 1024, 2048, 4096 bits checked below.
    QTest::addColumn<int>("sizeRow");
    QTest::addColumn<int>("bits");
    // The text the list appends to the name in keyDone, a space and the type in parentheses.
    QTest::addColumn<QString>("suffix");
    // The largest offered size is generated only by the benchmark.
    QTest::newRow("RSA 512") << 0 << 0 << 512 << " (RSA)";
    QTest::newRow("RSA 1024") << 0 << 1 << 1024 << " (RSA)";
    QTest::newRow("RSA 2048") << 0 << 2 << 2048 << " (RSA)";
    QTest::newRow("DSA 1024") << 1 << 1 << 1024 << " (DSA)";
    QTest::newRow("DSA 2048") << 1 << 2 << 2048 << " (DSA)";
}

void tst_db_key::generateThroughDialog()
{
    QFETCH(int, typeRow);
    QFETCH(int, sizeRow);
    QFETCH(int, bits);
    QFETCH(QString, suffix);
    QSignalSpy done(keys, &db_key::keyDone);
    QSignalSpy added(keys, &db_key::newKey);
    QStringList offered;
    QString initialSize, lengthTip;
    // Runs on the dialog newItem() opens: records what is offered, checks the proposed name, then
    // fills in name, type and length and accepts.
    whenModal([&](QWidget *w) {
        auto *length = w->findChild<QComboBox *>("keyLength");
        auto *type = w->findChild<QComboBox *>("keyType");
        auto *name = w->findChild<QLineEdit *>("keyDesc");
        // Without the three widgets there is nothing to drive; QVERIFY returns from the handler so
        // the dialog is left as it is.
        QVERIFY(length && type && name);
        for (int i = 0; i < length->count(); i++)
            offered << length->itemText(i);
        initialSize = length->currentText();
        lengthTip = length->toolTip();
        QCOMPARE(name->text(), QString("新私钥"));
        name->setText("generated");
        type->setCurrentIndex(typeRow);
        length->setCurrentIndex(sizeRow);
        static_cast<QDialog *>(w)->accept();
    });
    keys->newItem();
    // The offered sizes are read inside the handler, so they are compared only after newItem()
    // returns.
    QCOMPARE(offered, QStringList({ "512 位", "1024 位", "2048 位", "4096 位" }));
    // 2048 bits proposed: 1024 is below every current recommendation.
    QCOMPARE(initialSize, QString("2048 位"));
    QVERIFY(!lengthTip.contains("1024或"));
    QVERIFY(lengthTip.contains("2048"));
    // Generation has started but not ended when newItem() returns; the key arrives later through
    // the event loop.
    QVERIFY(keys->isGenerating());
    // The progress bar sits in the status bar while the key is made.
    QCOMPARE(mainwin->statusBar()->findChildren<QProgressBar *>().size(), 1);
    QVERIFY(waitForGeneration(keys));
    QVERIFY2(shell->errors.isEmpty(), qPrintable(shell->errors.join("\n")));
    QCOMPARE(done.size(), 1);
    // The announced name is the typed name plus the suffix, for example "generated (RSA)".
    QCOMPARE(done.at(0).at(0).toString(), "generated" + suffix);
    QCOMPARE(added.size(), 1);
    // The bar is removed once generation ends.
    QVERIFY(mainwin->statusBar()->findChildren<QProgressBar *>().isEmpty());

    QCOMPARE(keys->rowCount(), 1);
    auto *key = qobject_cast<pki_key *>(keys->itemOf(keys->index(0, 0)));
    QVERIFY(key && key->isPrivKey());
    QCOMPARE(key->getIntName(), QString("generated"));
    // Length text of the generated key, for example "2048 位" for the 2048 row.
    QCOMPARE(key->getLengthText(), QString("%1 位").arg(bits));
    QCOMPARE(key->getOwnPass(), int(passDatabase));
    // suffix.mid(2, 3) cuts the type out of " (RSA)": index 0 is the space, 1 the parenthesis, 2
    // to 4 the letters.
    QCOMPARE(key->getTypeString() , suffix.mid(2, 3));
    // Decrypting the stored private part and matching it with the public key proves the pair
    // belongs together.
    EvpPkeyPtr priv = key->decryptKey();
    QCOMPARE(EVP_PKEY_eq(priv.get(), key->getPublicKey()), 1);
    const QList<Record> stored = liveRecords(dbName, KEY_RECORD);
    QCOMPARE(stored.size(), 1);
    QCOMPARE(stored.at(0).name, QString("generated"));
    // The record body on disk equals the key's serialized form, so a reread restores the same key.
    QCOMPARE(stored.at(0).body, key->toData());
}

void tst_db_key::dialogRefusesBeforeStarting_data()
{
    QTest::addColumn<int>("typeRow");
    QTest::addColumn<QString>("length");
    QTest::addColumn<int>("answer");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("question");
    // DSA 512 is offered by the combo box but refused by the size check; no question is asked.
    QTest::newRow("DSA 512 offered, refused by the library") << 1 << "512 位" << 0
        << "不能生成 512 位的 DSA 密钥：DSA 密钥的长度必须在 1024 到 10000 位之间" << "";
    // Below 32 bits the size is too small whatever the type.
    QTest::newRow("typed 31") << 0 << "31" << 0 << "密钥长度太小！" << "";
    // Text without digits is read as 0 bits, so it is too small.
    QTest::newRow("typed text without digits") << 0 << "大" << 0 << "密钥长度太小！" << "";
    // Above 4096 bits the operator is asked first; answer 0 declines, so no error and no
    // generation.
    QTest::newRow("typed 5000, cancelled") << 0 << "5000" << 0 << ""
        << "你要生成长度为5000位的私钥？";
}

void tst_db_key::dialogRefusesBeforeStarting()
{
    QFETCH(int, typeRow);
    QFETCH(QString, length);
    QFETCH(int, answer);
    QFETCH(QString, error);
    QFETCH(QString, question);
    answerBoxes(answer);
    QSignalSpy done(keys, &db_key::keyDone);
    // The length field is editable, so any text can be typed, not only the offered sizes.
    whenModal([&](QWidget *w) {
        w->findChild<QComboBox *>("keyType")->setCurrentIndex(typeRow);
        QComboBox *size = w->findChild<QComboBox *>("keyLength");
        QVERIFY(size->isEditable());
        size->setCurrentText(length);
        static_cast<QDialog *>(w)->accept();
    });
    keys->newItem();
    // Exactly the expected error, or none at all.
    QCOMPARE(shell->errors, error.isEmpty() ? QStringList() : QStringList(error));
    QCOMPARE(boxes, question.isEmpty() ? QStringList() : QStringList(question));
    QVERIFY(!keys->isGenerating());
    QVERIFY(mainwin->statusBar()->findChildren<QProgressBar *>().isEmpty());
    // Gives queued events a moment, so a key produced anyway would show up in the spy.
    QTest::qWait(20);
    QCOMPARE(done.size(), 0);
    QCOMPARE(keys->rowCount(), 0);
}

void tst_db_key::generationRefusedSizes_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("bits");
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("allowed");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("question");
    // Type values are the OpenSSL key type identifiers that confirmKeySize() and KeyGenerator
    // take.
    const int rsa = EVP_PKEY_RSA, dsa = EVP_PKEY_DSA;
    // Question asked for sizes above 4096 bits; answer 1 goes on with generation, 0 declines.
    const QString ask = "你要生成长度为%1位的私钥？";
    QTest::newRow("0") << rsa << 0 << 0 << false << "密钥长度太小！" << "";
    QTest::newRow("31") << rsa << 31 << 0 << false << "密钥长度太小！" << "";
    // From 32 bits on, the library's range decides: RSA 512 to 16384 bits, DSA 1024 to 10000.
    QTest::newRow("RSA 32") << rsa << 32 << 0 << false << "不能生成 32 位的 RSA 密钥：RSA 密钥的长度必须在 512 到 16384 位之间" << "";
    QTest::newRow("RSA 511") << rsa << 511 << 0 << false << "不能生成 511 位的 RSA 密钥：RSA 密钥的长度必须在 512 到 16384 位之间" << "";
    QTest::newRow("RSA 512") << rsa << 512 << 0 << true << "" << "";
    QTest::newRow("RSA 4096") << rsa << 4096 << 0 << true << "" << "";
    QTest::newRow("RSA 4097 cancel") << rsa << 4097 << 0 << false << "" << ask.arg(4097);
    QTest::newRow("RSA 4097 generate") << rsa << 4097 << 1 << true << "" << ask.arg(4097);
    // Answer 1 is given, yet no question is recorded: a size out of range is refused before any
    // question.
    QTest::newRow("RSA 16385") << rsa << 16385 << 1 << false << "不能生成 16385 位的 RSA 密钥：RSA 密钥的长度必须在 512 到 16384 位之间" << "";
    QTest::newRow("DSA 512") << dsa << 512 << 0 << false << "不能生成 512 位的 DSA 密钥：DSA 密钥的长度必须在 1024 到 10000 位之间" << "";
    QTest::newRow("DSA 1023") << dsa << 1023 << 0 << false << "不能生成 1023 位的 DSA 密钥：DSA 密钥的长度必须在 1024 到 10000 位之间" << "";
    QTest::newRow("DSA 1024") << dsa << 1024 << 0 << true << "" << "";
    QTest::newRow("DSA 8192 generate") << dsa << 8192 << 1 << true << "" << ask.arg(8192);
    QTest::newRow("DSA 10001") << dsa << 10001 << 1 << false << "不能生成 10001 位的 DSA 密钥：DSA 密钥的长度必须在 1024 到 10000 位之间" << "";
}

void tst_db_key::generationRefusedSizes()
{
    QFETCH(int, type);
    QFETCH(int, bits);
    QFETCH(int, answer);
    QFETCH(bool, allowed);
    QFETCH(QString, error);
    QFETCH(QString, question);
    answerBoxes(answer);
    // confirmKeySize() returns whether generation may go on, raising the error or asking the
    // question on the way.
    QCOMPARE(keys->confirmKeySize(bits, type), allowed);
    QCOMPARE(shell->errors, error.isEmpty() ? QStringList() : QStringList(error));
    QCOMPARE(boxes, question.isEmpty() ? QStringList() : QStringList(question));
    // A refused size is refused again by the generation itself, before any
    // worker starts.
    if (!KeyGenerator::refusal(type, bits).isEmpty()) {
        QCOMPARE(errorOf([&] { keys->generateKey("x", bits, type); }),
                 KeyGenerator::refusal(type, bits));
        QVERIFY(!keys->isGenerating());
    }
}

void tst_db_key::keyLengthFromText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("bits");
    // The length is made of the text's digits only, whatever lies between them.
    QTest::newRow("offered") << "2048 位" << 2048;
    QTest::newRow("plain") << "768" << 768;
    // Digits 1, 0, 2 and 4 are joined into 1024, the letters between them ignored.
    QTest::newRow("digits around text") << "1a0b2c4" << 1024;
    QTest::newRow("no digits") << "abc 位" << 0;
    QTest::newRow("empty") << "" << 0;
    // A digit string too large for int gives 0 rather than a wrapped value, so it is refused as
    // too small.
    QTest::newRow("too large for int") << "99999999999999" << 0;
}

void tst_db_key::keyLengthFromText()
{
    QFETCH(QString, text);
    QFETCH(int, bits);
    QCOMPARE(db_key::keyLengthFromText(text), bits);
}

void tst_db_key::generationKeepsEventLoopRunning()
{
    // While the library works, the window's event loop keeps turning: a
    // timer ticks and the progress bar moves.
    int ticksWhileGenerating = 0;
    QTimer ticker;
    ticker.setInterval(1);
    connect(&ticker, &QTimer::timeout, this, [&] {
        if (keys->isGenerating())
            ticksWhileGenerating++;
    });
    QList<int> values;
    // DSA 2048 takes long enough for the timer and the bar to move before it ends.
    keys->generateKey("busy", 2048, EVP_PKEY_DSA);
    // The bar exists as soon as generateKey() returns, so the handler is connected before any
    // progress is lost.
    auto *bar = mainwin->statusBar()->findChild<QProgressBar *>();
    QVERIFY(bar);
    connect(bar, &QProgressBar::valueChanged, this, [&](int v) { values << v; });
    ticker.start();
    QVERIFY(waitForGeneration(keys));
    QVERIFY(ticksWhileGenerating > 0);
    QVERIFY(!values.isEmpty());
    QCOMPARE(keys->rowCount(), 1);
}

void tst_db_key::oneGenerationAtATime()
{
    // A slow DSA key keeps the first generation running through the checks that follow.
    keys->generateKey("first", 2048, EVP_PKEY_DSA);
    QVERIFY(keys->isGenerating());
    // A second generateKey() raises an error while one runs; errorOf() captures its text.
    QVERIFY(errorOf([&] { keys->generateKey("second", 1024, EVP_PKEY_RSA); })
                .contains("正在生成另一个密钥"));
    // The tab's button says so instead of opening a second dialog.
    keys->newItem();
    // No dialog handler is set: newItem() must only show this box.
    QCOMPARE(boxes, QStringList("正在生成另一个密钥，请等它完成"));
    QVERIFY(waitForGeneration(keys));
    // Only the first key is stored; listPrivateKeys(true) includes used keys as well.
    QCOMPARE(keys->listPrivateKeys(true), QStringList("first (DSA)"));
}

void tst_db_key::cancelledGenerationStoresNothing()
{
    QSignalSpy done(keys, &db_key::keyDone);
    // RSA 4096 is slow enough to be cancelled before it ends.
    keys->generateKey("never", 4096, EVP_PKEY_RSA);
    // Cancelled at once; the list still waits for the worker to end.
    keys->cancelGeneration();
    QVERIFY(waitForGeneration(keys));
    // No key is an error, never an empty stored key.
    QCOMPARE(shell->errors.size(), 1);
    QVERIFY2(shell->errors.at(0).startsWith("不能生成 4096 位的 RSA 密钥"),
             qPrintable(shell->errors.at(0)));
    QCOMPARE(done.size(), 0);
    QCOMPARE(keys->rowCount(), 0);
    // Not even a record flagged deleted is written.
    QVERIFY(allRecords(dbName).isEmpty());
    QVERIFY(mainwin->statusBar()->findChildren<QProgressBar *>().isEmpty());
    // The list can generate again afterwards.
    keys->generateKey("later", 512, EVP_PKEY_RSA);
    QVERIFY(waitForGeneration(keys));
    QCOMPARE(done.size(), 1);
}

void tst_db_key::returnAcceptsTypedLength()
{
    // Typed into the length field, as an operator does, and ended with
    // Return: the one Return accepts the dialog, also when what is typed
    // begins an offered length and the field offers to complete it.
    bool stillOpen = true;
    QString typed;
    // Real key events, so the combo box's completion takes part as it does for an operator.
    whenModal([&](QWidget *w) {
        auto *length = w->findChild<QComboBox *>("keyLength");
        // Key clicks reach the field only in an active window.
        w->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w));
        length->setFocus();
        // Selected text is replaced by what is typed, so the proposed length is not kept in front
        // of it.
        length->lineEdit()->selectAll();
        QTest::keyClicks(length, "512");
        typed = length->currentText();
        QTest::keyClick(length, Qt::Key_Return);
        // Still visible means Return did not accept the dialog; it is then rejected so newItem()
        // can return.
        stillOpen = w->isVisible();
        if (stillOpen)
            static_cast<QDialog *>(w)->reject();
    });
    keys->newItem();
    // The field completed what was typed, which is where Return got lost.
    QCOMPARE(typed, QString("512 位"));
    QVERIFY(!stillOpen);
    QVERIFY(keys->isGenerating());
    QVERIFY(waitForGeneration(keys));
    QCOMPARE(keys->rowCount(), 1);
    auto *key = qobject_cast<pki_key *>(keys->itemOf(keys->index(0, 0)));
    QCOMPARE(key->getLengthText(), QString("512 位"));
}

void tst_db_key::keyReachesOnlyItsRequester()
{
    QObject wizard, other;
    QSignalSpy done(keys, &db_key::keyDone);
    QSignalSpy doneFor(keys, &db_key::keyDoneFor);
    whenModal([&](QWidget *w) {
        w->findChild<QLineEdit *>("keyDesc")->setText("asked for");
        w->findChild<QComboBox *>("keyLength")->setCurrentIndex(0);
        static_cast<QDialog *>(w)->accept();
    });
    keys->newItemFor(&wizard);
    // isGeneratingFor() is true only for the requester of the running generation; another object
    // and null both give false.
    QVERIFY(keys->isGeneratingFor(&wizard));
    QVERIFY(!keys->isGeneratingFor(&other));
    QVERIFY(!keys->isGeneratingFor(nullptr));
    QVERIFY(waitForGeneration(keys));
    QVERIFY(!keys->isGeneratingFor(&wizard));
    QCOMPARE(done.size(), 1);
    QCOMPARE(doneFor.size(), 1);
    // keyDoneFor carries the requester first and the announced name second.
    QCOMPARE(doneFor.at(0).at(0).value<QObject *>(), &wizard);
    QCOMPARE(doneFor.at(0).at(1).toString(), QString("asked for (RSA)"));

    // A key started from the key tab is announced to no wizard.
    keys->generateKey("from the tab", 512, EVP_PKEY_RSA);
    QVERIFY(!keys->isGeneratingFor(&wizard));
    QVERIFY(waitForGeneration(keys));
    QCOMPARE(done.size(), 2);
    QCOMPARE(doneFor.size(), 1);

    // A wizard gone before its key is made: the key is still stored.
    auto *gone = new QObject;
    // The requester is deleted while its key is made; the key is still stored and keyDoneFor stays
    // at one.
    keys->generateKey("orphan", 512, EVP_PKEY_RSA, gone);
    delete gone;
    QVERIFY(waitForGeneration(keys));
    QCOMPARE(done.size(), 3);
    QCOMPARE(doneFor.size(), 1);
    QCOMPARE(keys->rowCount(), 3);
}

void tst_db_key::generatedKeyStoreFailureIsShown_data()
{
    // Which kind of write failure FailingWrites simulates while it is in scope.
    QTest::addColumn<FailingWrites::Failure>("failure");
    QTest::newRow("disk full") << FailingWrites::DiskFull;
    QTest::newRow("memory exhausted") << FailingWrites::OutOfMemory;
}

// The key is stored when the worker ends, from the event loop: a store
// that fails is shown and nothing claims the key was kept.
void tst_db_key::generatedKeyStoreFailureIsShown()
{
    QFETCH(FailingWrites::Failure, failure);
    QSignalSpy done(keys, &db_key::keyDone);
    bool ended = false;
    {
        // The failure lasts only for this block, so the wait inside it covers the store that
        // happens when the worker ends.
        FailingWrites failing(failure);
        keys->generateKey("unstored", 512, EVP_PKEY_RSA);
        ended = waitForGeneration(keys);
    }
    QVERIFY(ended);
    QCOMPARE(shell->errors.size(), 1);
    // An out-of-memory failure names the key in quotes in its error.
    if (failure == FailingWrites::OutOfMemory)
        QVERIFY2(shell->errors.first().contains("'unstored'"), qPrintable(shell->errors.first()));
    // Cleared once checked, so the session starts clean for what follows.
    shell->errors.clear();
    QCOMPARE(done.size(), 0);
    QCOMPARE(keys->rowCount(), 0);
    QCOMPARE(liveRecords(dbName, KEY_RECORD).size(), 0);
}

void tst_db_key::settleGeneration_data()
{
    // Button returned to the settle question: 0 waits for the key, 1 cancels it.
    QTest::addColumn<int>("answer");
    QTest::addColumn<int>("bits");
    QTest::addColumn<bool>("stored");
    QTest::newRow("wait") << 0 << 2048 << true;
    // Large enough to be still running when the answer comes.
    QTest::newRow("cancel") << 1 << 4096 << false;
}

void tst_db_key::settleGeneration()
{
    QFETCH(int, answer);
    QFETCH(int, bits);
    QFETCH(bool, stored);
    // Nothing running: nothing asked.
    keys->settleGeneration(mainwin);
    QVERIFY(boxes.isEmpty());

    QSignalSpy done(keys, &db_key::keyDone);
    answerBoxes(answer);
    keys->generateKey("slow", bits, EVP_PKEY_RSA);
    // Asks the question and returns only when nothing runs any more, whichever answer was given.
    keys->settleGeneration(mainwin);
    // Returns only once nothing runs any more.
    QVERIFY(!keys->isGenerating());
    // The text asked comes from settleQuestion() with the key's name, size and type.
    QCOMPARE(boxes, QStringList(db_key::settleQuestion("slow", bits, EVP_PKEY_RSA)));
    QVERIFY(boxes.at(0).contains("slow"));
    // A key the operator cancelled is gone without an error box.
    QVERIFY2(shell->errors.isEmpty(), qPrintable(shell->errors.join("\n")));
    QCOMPARE(done.size(), stored ? 1 : 0);
    QCOMPARE(keys->rowCount(), stored ? 1 : 0);
    QCOMPARE(liveRecords(dbName, KEY_RECORD).size(), stored ? 1 : 0);
    QVERIFY(mainwin->statusBar()->findChildren<QProgressBar *>().isEmpty());
}

// ---- import -------------------------------------------------------------------------

void tst_db_key::importEveryFormat_data()
{
    // Fixture file name as written in initTestCase().
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("priv");
    // Encrypted fixtures need FILEPASS queued for the one prompt they cause.
    QTest::addColumn<bool>("password");
    for (const QString t : { "rsa", "dsa" }) {
        QTest::newRow(qPrintable(t + " PKCS#8 PEM")) << t + ".pem" << true << false;
        QTest::newRow(qPrintable(t + " traditional PEM")) << t + "_trad.pem" << true << false;
        QTest::newRow(qPrintable(t + " traditional PEM des3")) << t + "_trad_des3.pem" << true << true;
        QTest::newRow(qPrintable(t + " traditional DER")) << t + "_trad.der" << true << false;
        QTest::newRow(qPrintable(t + " PKCS#8 DER")) << t + "_p8.der" << true << false;
        QTest::newRow(qPrintable(t + " PKCS#8 encrypted PEM")) << t + "_p8enc.pem" << true << true;
        QTest::newRow(qPrintable(t + " PKCS#8 encrypted DER")) << t + "_p8enc.der" << true << true;
        QTest::newRow(qPrintable(t + " public PEM")) << t + "_pub.pem" << false << false;
        QTest::newRow(qPrintable(t + " public DER")) << t + "_pub.der" << false << false;
    }
    // PVK is written for RSA only, so it gets one row.
    QTest::newRow("rsa PVK") << "rsa.pvk" << true << false;
}

void tst_db_key::importEveryFormat()
{
    QFETCH(QString, file);
    QFETCH(bool, priv);
    QFETCH(bool, password);
    if (password)
        shell->queuePassword(FILEPASS);
    QSignalSpy added(keys, &db_key::newKey);
    pki_key *key = loadKey(file);
    // A key not yet held is added as it stands: importPKI() returns the same object.
    QCOMPARE(keys->importPKI(key), static_cast<pki_base *>(key));
    QCOMPARE(added.size(), 1);
    QCOMPARE(keys->rowCount(), 1);
    QCOMPARE(key->isPrivKey(), priv);
    // A first import asks nothing.
    QVERIFY(boxes.isEmpty());
    const QList<Record> stored = liveRecords(dbName, KEY_RECORD);
    QCOMPARE(stored.size(), 1);
    // The record is stored under the key's internal name, and its body equals the key's serialized
    // form.
    QCOMPARE(stored.at(0).name, key->getIntName());
    QCOMPARE(stored.at(0).body, key->toData());
}

void tst_db_key::importRules_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<int>("action");
    QTest::addColumn<QString>("box");
    // Refused when the held key already has everything the incoming one brings; the held key's
    // name is quoted.
    const QString refused = "数据库中已有此私钥：\n'first'\n不能再导入";
    // Merged when the held key is public only and the incoming key has the private part.
    const QString merged = "数据库中已含有此私钥的公开部分：\n'first'\n将会和新私钥的机密部分合并";
    QTest::newRow("public, then public") << "rsa_pub.pem" << "rsa_pub.der" << int(db_key::importRefuse) << refused;
    QTest::newRow("private, then public") << "rsa.pem" << "rsa_pub.pem" << int(db_key::importRefuse) << refused;
    QTest::newRow("private, then private") << "rsa.pem" << "rsa_trad.der" << int(db_key::importRefuse) << refused;
    // Public first, then the private key: the private one takes over.
    QTest::newRow("public, then private") << "rsa_pub.pem" << "rsa_p8.der" << int(db_key::importMerge) << merged;
    QTest::newRow("DSA public, then private") << "dsa_pub.der" << "dsa.pem" << int(db_key::importMerge) << merged;
    // Unrelated keys are simply added.
    QTest::newRow("different keys") << "rsa.pem" << "dsa.pem" << int(db_key::importAdd) << "";
}

void tst_db_key::importRules()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(int, action);
    QFETCH(QString, box);
    pki_key *held = loadKey(first);
    // Named so the box texts can quote "first" and the merge can be seen taking that name.
    held->setIntName("first");
    keys->importPKI(held);
    pki_key *incoming = loadKey(second);
    incoming->setIntName("second");
    // The rule alone, on the items.
    QCOMPARE(int(db_key::importRule(qobject_cast<pki_key *>(keys->findEqual(incoming)), incoming)),
             action);

    QSignalSpy added(keys, &db_key::newKey);
    QSignalSpy removed(keys, &db_key::delKey);
    // Count of live items before the import, used to see which object was deleted.
    const int before = pki_base::getCounter();
    pki_base *result = keys->importPKI(incoming);
    QCOMPARE(boxes, box.isEmpty() ? QStringList() : QStringList(box));
    switch (action) {
    case db_key::importRefuse:
        // Refused: the held key is returned and the incoming one deleted, so one object fewer.
        QCOMPARE(result, static_cast<pki_base *>(held));
        QCOMPARE(pki_base::getCounter(), before - 1); // the refused key is gone
        QCOMPARE(keys->rowCount(), 1);
        QCOMPARE(added.size(), 0);
        QCOMPARE(removed.size(), 0);
        break;
    case db_key::importMerge:
        // Merged: the incoming key replaces the held one, which is removed and deleted, and it
        // takes over the held key's name.
        QCOMPARE(result, static_cast<pki_base *>(incoming));
        QCOMPARE(pki_base::getCounter(), before - 1); // the public key is gone
        QCOMPARE(keys->rowCount(), 1);
        QCOMPARE(removed.size(), 1);
        QCOMPARE(added.size(), 1);
        QCOMPARE(added.at(0).at(0).value<pki_key *>(), incoming);
        QCOMPARE(incoming->getIntName(), QString("first"));
        QVERIFY(incoming->isPrivKey());
        break;
    default:
        // Added: both keys are held, two rows.
        QCOMPARE(result, static_cast<pki_base *>(incoming));
        QCOMPARE(keys->rowCount(), 2);
        QCOMPARE(added.size(), 1);
    }
}

void tst_db_key::mergeKeepsNameAndReplacesRecord()
{
    pki_key *pub = loadKey("rsa_pub.pem");
    pub->setIntName("held");
    keys->importPKI(pub);
    pki_key *priv = loadKey("rsa.pem");
    // A different name, to show the merge keeps the held key's name "held".
    priv->setIntName("held_key");
    keys->importPKI(priv);

    // The public key's record is flagged only after the private key's was
    // written behind it, under the same name.
    const QList<Record> all = allRecords(dbName);
    // Two records: the public key's, flagged deleted, then the private key's, unflagged.
    QCOMPARE(all.size(), 2);
    QCOMPARE(all.at(0).name, QString("held"));
    QVERIFY(all.at(0).flags & RECORD_DELETED);
    QCOMPARE(all.at(1).name, QString("held"));
    QCOMPARE(all.at(1).flags, 0);
    QCOMPARE(all.at(1).body, priv->toData());

    // A list opened on the file sees one private key of that name.
    std::unique_ptr<db_key> again(newList());
    // Read afresh, the file yields one private key named "held", not the flagged record.
    QCOMPARE(again->listPrivateKeys(true), QStringList("held (RSA)"));
}

void tst_db_key::failedMergeChangesNothing()
{
    pki_key *pub = loadKey("rsa_pub.pem");
    pub->setIntName("held");
    keys->importPKI(pub);
    // Record count before the failed merge, to compare with afterwards.
    const QList<Record> before = allRecords(dbName);
    pki_key *priv = loadKey("rsa.pem");
    priv->setIntName("incoming");
    // A directory where the database file was: every write fails, even
    // for root.
    QVERIFY(QFile::rename(dbName, dbName + ".away"));
    // With a directory at the database's path, the file cannot be opened for writing.
    QVERIFY(QDir().mkdir(dbName));
    QSignalSpy removed(keys, &db_key::delKey);
    // The merge fails and raises an error; the path is restored before any check so the later
    // reads see the real file.
    const QString msg = errorOf([&] { keys->importPKI(priv); });
    QVERIFY(QDir().rmdir(dbName));
    QVERIFY(QFile::rename(dbName + ".away", dbName));
    QVERIFY(!msg.isEmpty());
    // The held key stays as it was, the new one is still ours.
    QCOMPARE(removed.size(), 0);
    QCOMPARE(keys->rowCount(), 1);
    // Still the same held object in the row, not a replacement.
    QCOMPARE(keys->itemOf(keys->index(0, 0)), static_cast<pki_base *>(pub));
    // The incoming key keeps its own name and is not owned by the list, so the test deletes it.
    QCOMPARE(priv->getIntName(), QString("incoming"));
    QCOMPARE(allRecords(dbName).size(), before.size());
    delete priv;
}

void tst_db_key::rejectsOtherItems()
{
    // A plain pki_base on the stack: importPKI() must refuse it with an error, not take ownership.
    pki_base other("not a key");
    QVERIFY(!errorOf([&] { keys->importPKI(&other); }).isEmpty());
    QCOMPARE(keys->rowCount(), 0);
}

// ---- rename, delete, names ------------------------------------------------------------

void tst_db_key::renameAndDelete()
{
    pki_key *a = loadKey("rsa.pem");
    a->setIntName("alpha");
    keys->importPKI(a);
    pki_key *b = loadKey("dsa.pem");
    b->setIntName("beta");
    keys->importPKI(b);

    // Renaming through the model's edit role succeeds for a free name.
    QVERIFY(keys->setData(keys->indexOf(a), "gamma", Qt::EditRole));
    QCOMPARE(a->getIntName(), QString("gamma"));
    // A name another key already has is refused and the old name kept.
    QVERIFY(!keys->setData(keys->indexOf(a), "beta", Qt::EditRole));
    QCOMPARE(a->getIntName(), QString("gamma"));
    QStringList names;
    for (const Record &r : liveRecords(dbName, KEY_RECORD))
        names << r.name;
    // The rename is written to the file; records appear in import order.
    QCOMPARE(names, QStringList({ "gamma", "beta" }));

    QSignalSpy removed(keys, &db_key::delKey);
    // Answer 0 to the delete question, and the key is deleted.
    answerBoxes(0);
    // delete_ask() works on the current index, so it is set first.
    keys->setCurrentIdx(keys->indexOf(a));
    keys->delete_ask();
    QCOMPARE(boxes, QStringList("删除私钥: gamma ?\n"));
    QCOMPARE(removed.size(), 1);
    QCOMPARE(keys->rowCount(), 1);
    QCOMPARE(liveRecords(dbName, KEY_RECORD).size(), 1);
}

void tst_db_key::listPrivateKeys()
{
    pki_key *a = loadKey("rsa.pem");
    a->setIntName("used");
    keys->importPKI(a);
    pki_key *b = loadKey("dsa.pem");
    b->setIntName("free");
    keys->importPKI(b);
    pki_key *c = loadKey("rsa_pub.der");
    c->setIntName("public");
    // The public part of a held private key is refused, and the held key returned.
    QCOMPARE(keys->importPKI(c), static_cast<pki_base *>(a)); // refused duplicate
    // Marks the key as used, so listPrivateKeys(false) leaves it out.
    a->incUseCount();
    QCOMPARE(keys->listPrivateKeys(false), QStringList("free (DSA)"));
    QCOMPARE(keys->listPrivateKeys(true), QStringList({ "used (RSA)", "free (DSA)" }));
    // privateKeyNames() gives the bare names, without the type suffix.
    QCOMPARE(keys->privateKeyNames(), QStringList({ "used", "free" }));
    // Restores the count, so nothing still counts the key as used at cleanup.
    a->decUseCount();
}

// ---- export -----------------------------------------------------------------------------

void tst_db_key::exportEveryForm_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("format");
    QTest::addColumn<bool>("priv");
    QTest::addColumn<bool>("pkcs8");
    QTest::addColumn<bool>("encrypt");
    // openssl arguments that read the exported file; the input file name is appended.
    QTest::addColumn<QStringList>("check");
    // Encrypted exports are read back with FILEPASS.
    const QStringList pass{ "-passin", "pass:" + FILEPASS };
    for (const QString t : { "rsa", "dsa" }) {
        const QString src = t + ".pem";
        QTest::newRow(qPrintable(t + " public PEM")) << src << "PEM" << false << false << false
            << QStringList{ "pkey", "-pubin", "-inform", "PEM" };
        QTest::newRow(qPrintable(t + " public DER")) << src << "DER" << false << false << false
            << QStringList{ "pkey", "-pubin", "-inform", "DER" };
        QTest::newRow(qPrintable(t + " private PEM")) << src << "PEM" << true << false << false
            << QStringList{ "pkey", "-inform", "PEM" };
        QTest::newRow(qPrintable(t + " private PEM encrypted")) << src << "PEM" << true << false << true
            << QStringList{ "pkey", "-inform", "PEM" } + pass;
        QTest::newRow(qPrintable(t + " private DER")) << src << "DER" << true << false << false
            << QStringList{ "pkey", "-inform", "DER" };
        QTest::newRow(qPrintable(t + " PKCS#8 PEM")) << src << "PEM" << true << true << false
            << QStringList{ "pkcs8", "-nocrypt", "-inform", "PEM" };
        QTest::newRow(qPrintable(t + " PKCS#8 PEM encrypted")) << src << "PEM" << true << true << true
            << QStringList{ "pkcs8", "-inform", "PEM" } + pass;
        QTest::newRow(qPrintable(t + " PKCS#8 DER")) << src << "DER" << true << true << false
            << QStringList{ "pkcs8", "-nocrypt", "-inform", "DER" };
        QTest::newRow(qPrintable(t + " PKCS#8 DER encrypted")) << src << "DER" << true << true << true
            << QStringList{ "pkcs8", "-inform", "DER" } + pass;
        // Asking for the private key of a key that has none writes its public key.
        QTest::newRow(qPrintable(t + " public key item as PEM")) << t + "_pub.pem" << "PEM" << true << false << false
            << QStringList{ "pkey", "-pubin", "-inform", "PEM" };
    }
    QTest::newRow("rsa PVK") << "rsa.pem" << "PVK" << true << false << false
        << QStringList{ "rsa", "-inform", "PVK", "-pvk-none" };
    // PVK is always the private key, whatever the other marks say.
    QTest::newRow("rsa PVK, private unticked") << "rsa.pem" << "PVK" << false << true << false
        << QStringList{ "rsa", "-inform", "PVK", "-pvk-none" };
}

void tst_db_key::exportEveryForm()
{
    QFETCH(QString, source);
    QFETCH(QString, format);
    QFETCH(bool, priv);
    QFETCH(bool, pkcs8);
    QFETCH(bool, encrypt);
    QFETCH(QStringList, check);
    pki_key *key = loadKey(source);
    keys->importPKI(key);
    // The file holds a private key only when the key has one and either private was ticked or the
    // format is PVK.
    const bool writesPrivate = key->isPrivKey() && (priv || format == "PVK");
    if (encrypt)
        shell->queuePassword(FILEPASS);
    const QString out = path("export.out");
    QFile::remove(out);
    keys->exportKey(key, out, format, priv, pkcs8, encrypt);
    QVERIFY2(shell->errors.isEmpty(), qPrintable(shell->errors.join("\n")));
    QVERIFY(QFile::exists(out));
    // A file holding a private key is for its owner only.
    if (writesPrivate)
        QCOMPARE(QFile::permissions(out) & QFileDevice::Permissions(0x7077),
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // An encrypted export must not contain clear PKCS#8 text.
    if (encrypt)
        QVERIFY(!TestFiles::readAll(out).contains("BEGIN PRIVATE KEY"));

    // The command line reads it back in the form asked for, and it is the
    // same key.
    const bool structural = check.first() == "pkcs8";
    const QByteArray printed = run(check + QStringList{ "-in", "export.out" } +
                                   (structural ? QStringList() : QStringList{ "-text", "-noout" }));
    QVERIFY(!printed.isNull());
    // A private export prints a private key, as text or in clear PKCS#8; a public one prints
    // neither.
    QCOMPARE(printed.contains("Private-Key") || printed.contains("BEGIN PRIVATE KEY"),
             writesPrivate);
    // The public key is derived with pkey; for PKCS#8 rows the command is swapped to pkey and
    // -nocrypt dropped, since pkey does not take it.
    QStringList pubCmd = check;
    if (structural) {
        pubCmd[0] = "pkey";
        pubCmd.removeAll("-nocrypt");
    }
    QByteArray exportedPub = run(pubCmd + QStringList{ "-in", "export.out", "-pubout" });
    // Removes the line the rsa reader adds to its output, so only the PEM text is compared.
    exportedPub.replace("writing RSA key\n", "");
    const QString ref = source.startsWith("rsa") ? "rsa_pub.pem" : "dsa_pub.pem";
    // The exported key's public part must match the fixture's public key byte for byte.
    QCOMPARE(exportedPub, TestFiles::readAll(path(ref)));
}

void tst_db_key::exportRefusesClearTextWhenEncryptTicked_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<bool>("pkcs8");
    // Formats the list cannot encrypt: PVK, and traditional DER.
    QTest::newRow("PVK") << "PVK" << false;
    QTest::newRow("traditional DER") << "DER" << false;
}

void tst_db_key::exportRefusesClearTextWhenEncryptTicked()
{
    QFETCH(QString, format);
    QFETCH(bool, pkcs8);
    pki_key *key = loadKey("rsa.pem");
    keys->importPKI(key);
    const QString out = path("refused.out");
    QFile::remove(out);
    // Private, encrypted: refused with an error saying it cannot encrypt, and no file is created.
    const QString msg = errorOf([&] { keys->exportKey(key, out, format, true, pkcs8, true); });
    QVERIFY2(msg.contains("不能加密"), qPrintable(msg));
    QVERIFY(!QFile::exists(out));
}

void tst_db_key::exportResolvesBareNames()
{
    pki_key *key = loadKey("rsa_pub.pem");
    keys->importPKI(key);
    QVERIFY(QDir(dir.path()).mkpath("work"));
    // The working directory the shell resolves bare names against.
    shell->workDir = path("work");
    // A name without a directory is written into the working directory, which stays as it was.
    keys->exportKey(key, "bare.pem", "PEM", false, false, false);
    QVERIFY(QFile::exists(path("work/bare.pem")));
    QCOMPARE(shell->workDir, path("work"));

    // A name with its own directory makes that the working directory.
    QVERIFY(QDir(dir.path()).mkpath("elsewhere"));
    // A name with its own directory is written there, and that directory becomes the working
    // directory.
    keys->exportKey(key, path("elsewhere/k.der"), "DER", false, false, false);
    QVERIFY(QFile::exists(path("elsewhere/k.der")));
    QCOMPARE(shell->workDir, path("elsewhere"));

    // An empty name writes nothing and keeps the working directory.
    keys->exportKey(key, "", "PEM", false, false, false);
    QCOMPARE(shell->workDir, path("elsewhere"));
}

void tst_db_key::exportThroughDialog_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<bool>("tickPkcs8");
    QTest::addColumn<bool>("tickEncrypt");
    QTest::addColumn<QStringList>("check");
    QTest::addColumn<bool>("asksPassword");
    // Each row ticks boxes in the dialog; asksPassword says whether one password prompt is
    // expected.
    QTest::newRow("PEM default") << "PEM" << false << false
        << QStringList{ "pkey", "-inform", "PEM" } << false;
    QTest::newRow("PEM encrypted") << "PEM" << false << true
        << QStringList{ "pkey", "-inform", "PEM", "-passin", "pass:" + FILEPASS } << true;
    QTest::newRow("PKCS#8 DER encrypted") << "DER" << true << true
        << QStringList{ "pkcs8", "-inform", "DER", "-passin", "pass:" + FILEPASS } << true;
    QTest::newRow("PVK") << "PVK" << false << false
        << QStringList{ "rsa", "-inform", "PVK", "-pvk-none" } << false;
}

void tst_db_key::exportThroughDialog()
{
    QFETCH(QString, format);
    QFETCH(bool, tickPkcs8);
    QFETCH(bool, tickEncrypt);
    QFETCH(QStringList, check);
    QFETCH(bool, asksPassword);
    pki_key *key = loadKey("rsa.pem");
    key->setIntName("dialog key");
    keys->importPKI(key);
    if (asksPassword)
        shell->queuePassword(FILEPASS);
    // A new file: replacing one is asked about first.
    QFile::remove(path("viaDialog.out"));
    QString proposed;
    whenModal([&](QWidget *w) {
        auto *dlg = qobject_cast<ExportKey *>(w);
        QVERIFY(dlg);
        // The file name the dialog proposes before it is edited.
        proposed = dlg->filename->text();
        const int row = dlg->exportFormat->findText(format);
        dlg->exportFormat->setCurrentIndex(row);
        // setCurrentIndex() alone does not emit activated, which only user interaction emits; it
        // is emitted by hand so the dialog reacts to the format change.
        emit dlg->exportFormat->activated(row);
        if (tickPkcs8)
            dlg->exportPkcs8->setChecked(true);
        if (tickEncrypt)
            dlg->encryptKey->setChecked(true);
        // A bare name, resolved against the working directory like exportResolvesBareNames()
        // shows.
        dlg->filename->setText("viaDialog.out");
        dlg->accept();
    });
    keys->setCurrentIdx(keys->indexOf(key));
    // store() opens the export dialog for the current key, so the current index is set first.
    keys->store();
    // The proposal is the key's file-safe name with .pem, in the working directory.
    QCOMPARE(proposed, dir.path() + "/" + key->getFileSafeName() + ".pem");
    QVERIFY2(shell->errors.isEmpty(), qPrintable(shell->errors.join("\n")));
    QCOMPARE(shell->prompts.size(), asksPassword ? 1 : 0);
    // pkcs8 only checks structure; the other readers get -noout so nothing is printed.
    const QStringList reader = check.first() == "pkcs8" ? check : check + QStringList{ "-noout" };
    QVERIFY(!run(reader + QStringList{ "-in", "viaDialog.out" }).isNull());
}

void tst_db_key::exportNeverWritesTheDatabase_data()
{
    // DB in the target is replaced with the database's file name before use.
    QTest::addColumn<QString>("target");   // DB: the database's own path
    QTest::addColumn<QString>("format");

    QTest::newRow("database, PEM") << "DB" << "PEM";
    QTest::newRow("database, PVK") << "DB" << "PVK";
    // Reaches the database through a subdirectory and "..".
    QTest::newRow("through ..") << "sub/../DB" << "DER";
    // A symbolic link pointing at the database, made fresh for each row.
    QTest::newRow("symbolic link") << "link" << "PEM";
    // The database name with .lock appended is refused as well.
    QTest::newRow("lock") << "DB.lock" << "PEM";
}

void tst_db_key::exportNeverWritesTheDatabase()
{
    QFETCH(QString, target);
    QFETCH(QString, format);
    pki_key *key = loadKey("rsa.pem");
    keys->importPKI(key);
    QVERIFY(QDir(dir.path()).mkpath("sub"));
    QFile::remove(path("link"));
    QVERIFY(QFile::link(dbName, path("link")));
    // Replaces DB in the fetched string, so the row's target names the database file.
    const QString name = path(target.replace("DB", QFileInfo(dbName).fileName()));
    const QByteArray before = TestFiles::readAll(dbName);
    const QString workDir = shell->workDir;

    // Every target is refused with the error saying it is the database currently open.
    const QString msg = errorOf([&] { keys->exportKey(key, name, format, true, false, false); });
    QVERIFY2(msg.contains("当前打开的数据库"), qPrintable(msg));
    // The database bytes are unchanged, the working directory is not moved, and the link is still
    // a link.
    QCOMPARE(TestFiles::readAll(dbName), before);
    QCOMPARE(shell->workDir, workDir);
    QVERIFY(QFileInfo(path("link")).isSymLink());
}

void tst_db_key::exportDialogRefusesTheDatabase()
{
    pki_key *key = loadKey("rsa.pem");
    keys->importPKI(key);
    const QByteArray before = TestFiles::readAll(dbName);
    bool stayedOpen = false;
    whenModal([&](QWidget *w) {
        auto *dlg = qobject_cast<ExportKey *>(w);
        QVERIFY(dlg);
        // The full path of the database is typed into the dialog.
        dlg->filename->setText(dbName);
        // The click shows a box and keeps the dialog open instead of accepting it.
        dlg->PushButton7->click();
        stayedOpen = dlg->isVisible();
        // Rejected so store() returns without writing anything.
        dlg->reject();
    });
    keys->setCurrentIdx(keys->indexOf(key));
    keys->store();
    QVERIFY(stayedOpen);
    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes.first().contains("当前打开的数据库"), qPrintable(boxes.first()));
    // The refusal is a box in the dialog, not an error from the shell.
    QVERIFY(shell->errors.isEmpty());
    QCOMPARE(TestFiles::readAll(dbName), before);
}

void tst_db_key::exportEmptyPasswordIsSaidPlainly_data()
{
    QTest::addColumn<bool>("pkcs8");
    // Whether a real password is queued after the empty one.
    QTest::addColumn<bool>("thenGiven");   // a password after the empty one

    QTest::newRow("PEM, then a password") << false << true;
    QTest::newRow("PEM, then cancel") << false << false;
    QTest::newRow("PKCS#8, then a password") << true << true;
    QTest::newRow("PKCS#8, then cancel") << true << false;
}

void tst_db_key::exportEmptyPasswordIsSaidPlainly()
{
    QFETCH(bool, pkcs8);
    QFETCH(bool, thenGiven);
    pki_key *key = loadKey("rsa.pem");
    keys->importPKI(key);
    const QString out = path("empty-pass.pem");
    QFile::remove(out);
    // The first answer to the prompt is empty.
    shell->queuePassword("");
    if (thenGiven)
        shell->queuePassword(FILEPASS);
    // Private, PEM, encrypted: an empty password is refused with a box and asked again.
    const QString msg = errorOf([&] { keys->exportKey(key, out, "PEM", true, pkcs8, true); });
    // The empty password is refused in words, and asked again.
    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes.first().contains("口令为空"), qPrintable(boxes.first()));
    // Two prompts either way: the empty one and the one after it.
    QCOMPARE(shell->prompts.size(), 2);
    if (thenGiven) {
        QVERIFY2(msg.isEmpty(), qPrintable(msg));
        QVERIFY(!run({ "pkey", "-in", "empty-pass.pem", "-passin", "pass:" + FILEPASS, "-noout" })
                     .isNull());
    } else {
        // A cancel says so; nothing is written.
        QVERIFY2(msg.startsWith("口令输入中止"), qPrintable(msg));
        QVERIFY(!QFile::exists(out));
    }
}

// ---- own passwords -------------------------------------------------------------------

void tst_db_key::ownPasswordSwitches()
{
    pki_key *key = loadKey("rsa.pem");
    keys->importPKI(key);
    // Loaded keys carry the empty password until switched.
    QCOMPARE(key->getOwnPass(), int(passEmpty));
    keys->setCurrentIdx(keys->indexOf(key));
    // resetOwnPass() works on the current key and puts it under the database password.
    keys->resetOwnPass();
    QCOMPARE(key->getOwnPass(), int(passDatabase));

    shell->queuePassword(OWNPASS);
    // The own password comes from the queue; success shows no error.
    keys->setOwnPass();
    QVERIFY2(shell->errors.isEmpty(), qPrintable(shell->errors.join("\n")));
    QCOMPARE(key->getOwnPass(), int(passOwn));
    // The record says so: key type, then the password mode, then the
    // public key and the part encrypted under the own password.
    QList<Record> stored = liveRecords(dbName, KEY_RECORD);
    QCOMPARE(stored.size(), 1);
    // First eight bytes of the body: the key type field, then the password mode field.
    QCOMPARE(stored.at(0).body.mid(0, 8), QByteArray::fromHex("0000000600000001"));
    QCOMPARE(stored.at(0).body, key->toData());
    // A key built from the stored body alone, with a header made by hand.
    pki_key reread;
    db_header h{};
    // The header's length covers the header and the body.
    h.len = uint32_t(DB_HEADER_SIZE + stored.at(0).body.size());
    h.type = KEY_RECORD;
    h.version = 1;
    reread.fromData(reinterpret_cast<const unsigned char *>(stored.at(0).body.constData()), &h);
    // Decrypting the reread key asks for its own password, which is queued here.
    shell->queuePassword(OWNPASS);
    EvpPkeyPtr priv = reread.decryptKey();
    QCOMPARE(EVP_PKEY_eq(priv.get(), key->getPublicKey()), 1);

    // Back to the database password: no prompt beyond the own password.
    shell->queuePassword(OWNPASS);
    keys->resetOwnPass();
    QCOMPARE(key->getOwnPass(), int(passDatabase));
    stored = liveRecords(dbName, KEY_RECORD);
    // Bytes 4 to 8 are the password mode field, zero after the reset.
    QCOMPARE(stored.at(0).body.mid(4, 4), QByteArray::fromHex("00000000"));
    QVERIFY(shell->errors.isEmpty());
}

// The switch to an own password with a full disk: the record keeps the
// key under the database password, and so does memory.
void tst_db_key::ownPasswordSaveFailureRestoresKey()
{
    pki_key *key = loadKey("rsa.pem");
    keys->importPKI(key);
    keys->setCurrentIdx(keys->indexOf(key));
    // Starts under the database password, so there is a record to compare against.
    keys->resetOwnPass();
    const QList<Record> before = liveRecords(dbName, KEY_RECORD);
    QCOMPARE(before.size(), 1);
    shell->queuePassword(OWNPASS);
    {
        // Writes fail only inside this block, so the switch meets the full disk.
        FailingWrites full(FailingWrites::DiskFull);
        keys->setOwnPass();
    }
    // One error shown; the key in memory and its record are both as before.
    QCOMPARE(shell->errors.size(), 1);
    QCOMPARE(key->getOwnPass(), int(passDatabase));
    QCOMPARE(key->toData(), before.at(0).body);
    QCOMPARE(liveRecords(dbName, KEY_RECORD).at(0).body, before.at(0).body);
    // The key still opens under the database password, without a prompt.
    const int prompts = int(shell->prompts.size());
    // Decrypting asks nothing: the prompt count stays the same.
    EvpPkeyPtr priv = key->decryptKey();
    QVERIFY(priv);
    QCOMPARE(int(shell->prompts.size()), prompts);
}

void tst_db_key::ownPasswordCancelKeepsRecord()
{
    pki_key *key = loadKey("dsa.pem");
    keys->importPKI(key);
    keys->setCurrentIdx(keys->indexOf(key));
    keys->resetOwnPass();
    const QList<Record> before = allRecords(dbName);
    // The next prompt is cancelled.
    shell->queueCancel();
    keys->setOwnPass();
    // The cancel is reported as one error naming pki_key.
    QCOMPARE(shell->errors, QStringList("口令输入中止 (pki_key)"));
    QCOMPARE(key->getOwnPass(), int(passDatabase));
    const QList<Record> after = allRecords(dbName);
    QCOMPARE(after.size(), before.size());
    // The file gets no new record, and the last record's body is unchanged.
    QCOMPARE(after.last().body, before.last().body);
}

// ---- menu and dialogs -----------------------------------------------------------------

void tst_db_key::contextMenu_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QStringList>("entries");
    // Entries every key gets, in menu order.
    const QStringList common{ "新建密钥", "导入", "更名", "显示明细", "导出", "删除" };
    // On empty space only new and import are offered.
    QTest::newRow("empty space") << "" << 0 << QStringList{ "新建密钥", "导入" };
    // A public key gets no password entry.
    QTest::newRow("public key") << "rsa_pub.pem" << 0 << common;
    // Under the database password the entry is change; under the empty or an own password it is
    // reset.
    QTest::newRow("database password") << "rsa.pem" << int(passDatabase) << common + QStringList("更改口令");
    QTest::newRow("empty password") << "rsa.pem" << int(passEmpty) << common + QStringList("重置口令");
    QTest::newRow("own password") << "dsa.pem" << int(passOwn) << common + QStringList("重置口令");
}

void tst_db_key::contextMenu()
{
    QFETCH(QString, file);
    QFETCH(int, mode);
    QFETCH(QStringList, entries);
    QModelIndex idx;
    if (!file.isEmpty()) {
        pki_key *key = loadKey(file);
        keys->importPKI(key);
        // Queued for setting the own password; other modes do not prompt.
        shell->queuePassword(OWNPASS);
        // Only a private key takes a password mode; a public key keeps its default.
        if (key->isPrivKey())
            key->setPassMode(mode);
        idx = keys->indexOf(key);
    }
    QStringList shown;
    QModelIndex during;
    // Reads the entries and the current index while the menu is open, then closes it so
    // popupMenu() returns.
    whenPopup([&](QMenu *m) {
        shown = actionTexts(m);
        during = keys->getCurrentIdx();
        m->close();
    });
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(1, 1), QPoint(1, 1));
    keys->popupMenu(&event, idx);
    QCOMPARE(shown, entries);
    // During the menu the current index is the clicked one, or invalid on empty space; afterwards
    // it is cleared.
    QCOMPARE(during, idx);
    QVERIFY(!keys->getCurrentIdx().isValid());
}

void tst_db_key::showDetails()
{
    pki_key *key = loadKey("rsa.pem");
    key->setIntName("shown");
    keys->importPKI(key);
    QString title;
    whenModal([&](QWidget *w) {
        // The window opened is the key detail dialog; it is closed at once so showItem() returns.
        QVERIFY(qobject_cast<KeyDetail *>(w));
        w->close();
        // Set only when the handler ran, so the check below proves the dialog opened.
        title = "seen";
    });
    // Looked up by the key's internal name.
    keys->showItem(QString("shown"));
    QCOMPARE(title, QString("seen"));
}

void tst_db_key::readsKeysBack()
{
    // One private key and one public key, so the reread list holds two different kinds of item.
    for (const QString f : { "rsa.pem", "dsa_pub.der" })
        keys->importPKI(loadKey(f));
    QSignalSpy announced(keys, &db_key::newKey);
    // A fresh list read from the file, checked by its own model tester.
    std::unique_ptr<db_key> again(newList());
    QAbstractItemModelTester check(again.get(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    QCOMPARE(again->rowCount(), 2);
    // Five columns, the first headed with the name and the fifth with the password.
    QCOMPARE(again->columnCount(), 5);
    QCOMPARE(again->headerData(0, Qt::Horizontal).toString(), QString("名称"));
    QCOMPARE(again->headerData(4, Qt::Horizontal).toString(), QString("口令"));
    QCOMPARE(again->getDumpDir(), QString("keys"));
    QCOMPARE(again->getDeleteText(), QString("删除私钥"));
    QCOMPARE(again->getRootItem()->getIntName(), QString("[key root]"));
    // The reread list names its private keys just as the current list does.
    QCOMPARE(again->listPrivateKeys(true), keys->listPrivateKeys(true));
}

// A full application, since the tests open dialogs, menus and a main window.
QTEST_MAIN(tst_db_key)
#include "tst_db_key.moc"
