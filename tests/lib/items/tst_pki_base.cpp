#include <QtTest>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "db_file.h"
#include "db_reader.h"
#include "errorEx.h"
#include "pass_info.h"
#include "pki_base.h"
#include "utf8Cut.h"

// Queues one library error by asking for something that cannot exist.
static void queueLibraryError()
{
    const unsigned char junk[] = { 0x30, 0x03, 0x02, 0x01 };
    const unsigned char *p = junk;
    X509 *x = d2i_X509(nullptr, &p, sizeof junk);
    QVERIFY(!x);
}

class tst_pki_base : public QObject
{
    Q_OBJECT

private slots:
    void init() { ERR_clear_error(); }

    void errorExMessage_data();
    void errorExMessage();
    void throwErrorEmptyIsSilent();
    void checkOpensslErrorEmptyQueue();
    void checkOpensslErrorFormsMessage();
    void fileOpenErrorWithoutQueue();
    void baseName_data();
    void baseName();
    void fileSafeName_data();
    void fileSafeName();
    void namesAreCutAtCharacterBoundary();
    void namesHoldNoControlCharacters_data();
    void namesHoldNoControlCharacters();
    void treeOperations();
    void walkVisitsPreOrder();
    void deleteSubtreeLowersCounter();
    void readLegacyInt();
    void passInfoWithoutWindow();
};

void tst_pki_base::errorExMessage_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("origin");
    QTest::addColumn<QString>("message");
    QTest::newRow("text only") << "bad" << "" << "bad";
    QTest::newRow("with origin") << "bad" << "pki_key" << "bad (pki_key)";
    QTest::newRow("cancelled") << "" << "" << "";
}

void tst_pki_base::errorExMessage()
{
    QFETCH(QString, text);
    QFETCH(QString, origin);
    QFETCH(QString, message);
    errorEx e(text, origin);
    QCOMPARE(e.getString(), message);
    errorEx copy = e;
    QCOMPARE(copy.getString(), message);
}

void tst_pki_base::throwErrorEmptyIsSilent()
{
    pki_base item;
    item.throwError(QString());
    try {
        item.throwError("kaputt");
        QFAIL("no throw");
    } catch (errorEx &e) {
        QCOMPARE(e.getString(), QString("kaputt (pki_base)"));
    }
}

void tst_pki_base::checkOpensslErrorEmptyQueue()
{
    pki_base item;
    item.checkOpensslError("context");   // must not throw
    QVERIFY(!pki_base::clearOpensslErrors());
}

void tst_pki_base::checkOpensslErrorFormsMessage()
{
    pki_base item;
    queueLibraryError();
    queueLibraryError();
    QStringList expected;
    {
        // Peek at the queue to know the entries' texts in order.
        char buf[256];
        unsigned long codes[64];
        int n = 0;
        unsigned long c;
        ERR_set_mark();
        while ((c = ERR_get_error()) && n < 64)
            codes[n++] = c;
        ERR_clear_error();
        for (int i = 0; i < n; i++) {
            ERR_error_string_n(codes[i], buf, sizeof buf);
            expected << QString::fromLatin1(buf);
        }
    }
    QVERIFY(expected.size() >= 2);
    queueLibraryError();
    queueLibraryError();
    try {
        item.checkOpensslError("context");
        QFAIL("no throw");
    } catch (errorEx &e) {
        QString want = "context\n" + expected.join("\n") + "\n (pki_base)";
        QCOMPARE(e.getString(), want);
    }
    QCOMPARE(ERR_peek_error(), 0ul);
}

void tst_pki_base::fileOpenErrorWithoutQueue()
{
    pki_base item;
    try {
        item.fileOpenError("/nonexistent/x.pem");
    } catch (errorEx &e) {
        QCOMPARE(e.getString(), QString("打开文件出错：'/nonexistent/x.pem' (pki_base)"));
    }
}

void tst_pki_base::baseName_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("name");
    QTest::newRow("windows") << "D:\\certs\\server.crt" << "server";
    QTest::newRow("dot in directory") << "D:\\my.dir\\server" << "server";
    QTest::newRow("two extensions") << "D:\\a\\b.tar.gz" << "b.tar";
    QTest::newRow("only extension") << "D:\\a\\.pem" << "";
    QTest::newRow("unix") << "/home/op/keys/ca.key" << "ca";
    QTest::newRow("unix dot in dir") << "/home/op.d/ca" << "ca";
    QTest::newRow("chinese folders") << "/证书/根证书/服务器.pem" << "服务器";
    QTest::newRow("no directory") << "plain.der" << "plain";
}

void tst_pki_base::baseName()
{
    QFETCH(QString, path);
    QFETCH(QString, name);
    QCOMPARE(pki_base::baseName(path), name);
}

void tst_pki_base::fileSafeName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("safe");
    QTest::newRow("plain") << "server" << "server";
    QTest::newRow("shell characters") << "a b&c;d`e" << "a_b_c_d_e";
    QTest::newRow("separators") << "../../etc/passwd" << "_.._etc_passwd";
    QTest::newRow("backslash") << "..\\x" << "_x";
    QTest::newRow("leading dots") << "...hidden" << "hidden";
    QTest::newRow("only dots") << ".." << "_";
    QTest::newRow("control") << QString("a\nb") + QChar(0) << "a_b_";
    QTest::newRow("chinese kept") << "根证书" << "根证书";
}

void tst_pki_base::fileSafeName()
{
    QFETCH(QString, name);
    QFETCH(QString, safe);
    pki_base item(name);
    QCOMPARE(item.getFileSafeName(), safe);
}

void tst_pki_base::namesAreCutAtCharacterBoundary()
{
    QString thirty = QString(30, QChar(0x8BC1));   // 90 bytes of UTF-8
    pki_base item(thirty);
    QCOMPARE(item.getIntName(), QString(26, QChar(0x8BC1)));   // 78 bytes
    item.setIntName(QString(100, 'a'));
    QCOMPARE(item.getIntName().size(), 79);
    // A surrogate pair is never split.
    QString emoji = QString(78, 'x') + QString::fromUtf8("\xF0\x9F\x94\x91");
    QCOMPARE(cutUtf8(emoji, 79), QString(78, 'x'));
}

void tst_pki_base::namesHoldNoControlCharacters_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("stored");
    QTest::newRow("NUL") << QString("www.bank.com") + QChar(0) + ".evil.com"
                         << "www.bank.com_.evil.com";
    QTest::newRow("tab and line break") << "a\tb\nc" << "a_b_c";
    QTest::newRow("DEL and C1") << QString("a") + QChar(0x7f) + QChar(0x85) + "b" << "a__b";
    QTest::newRow("unpaired surrogate") << QString("a") + QChar(0xd83d) + "b" << "a_b";
    QTest::newRow("surrogate pair kept") << QString::fromUtf8("a\xF0\x9F\x94\x91" "b")
                                         << QString::fromUtf8("a\xF0\x9F\x94\x91" "b");
    QTest::newRow("Chinese and blanks kept") << "根 证书" << "根 证书";
    // The cut comes after the mapping, so a NUL cannot hide a long tail.
    QTest::newRow("cut after mapping") << QString(78, 'x') + QChar(0) + "tail"
                                       << QString(78, 'x') + "_";
}

void tst_pki_base::namesHoldNoControlCharacters()
{
    QFETCH(QString, name);
    QFETCH(QString, stored);
    // Every way a name arrives: construction and setIntName.
    pki_base made(name);
    QCOMPARE(made.getIntName(), stored);
    pki_base renamed;
    renamed.setIntName(name);
    QCOMPARE(renamed.getIntName(), stored);
    // What the record header keeps gives the same name back.
    char field[DB_NAME_SIZE];
    db_file::putName(field, renamed.getIntName());
    db_header head{};
    memcpy(head.name, field, sizeof field);
    QCOMPARE(db_file::headerName(head), stored);
}

void tst_pki_base::treeOperations()
{
    pki_base root("root");
    auto *a = new pki_base("a");
    auto *b = new pki_base("b");
    root.appendChild(a);
    root.insertChild(0, b);
    QCOMPARE(root.childCount(), 2);
    QCOMPARE(root.child(0), b);
    QCOMPARE(root.child(1), a);
    QCOMPARE(root.child(-1), nullptr);
    QCOMPARE(root.child(2), nullptr);
    QCOMPARE(a->row(), 1);
    QCOMPARE(root.row(), 0);
    QCOMPARE(a->getParent(), &root);

    root.takeChild(a);
    QCOMPARE(root.childCount(), 1);
    QCOMPARE(a->getParent(), &root);   // left pointing at the old parent
    QCOMPARE(a->row(), -1);
    a->setParent(nullptr);
    delete a;

    QCOMPARE(root.takeFirstChild(), b);
    QCOMPARE(root.takeFirstChild(), nullptr);
    delete b;
}

void tst_pki_base::walkVisitsPreOrder()
{
    pki_base root;
    auto *a = new pki_base("a"), *a1 = new pki_base("a1"), *a2 = new pki_base("a2");
    auto *a21 = new pki_base("a21"), *b = new pki_base("b"), *c = new pki_base("c");
    root.appendChild(a);
    a->appendChild(a1);
    a->appendChild(a2);
    a2->appendChild(a21);
    root.appendChild(b);
    root.appendChild(c);

    QStringList seen;
    for (pki_base *p = root.walk(nullptr); p; p = p->walk(nullptr))
        seen << p->getIntName();
    QCOMPARE(seen, QStringList({ "a", "a1", "a2", "a21", "b", "c" }));

    // From an inner item the walk goes on past its subtree.
    seen.clear();
    for (pki_base *p = a2->walk(nullptr); p; p = p->walk(nullptr))
        seen << p->getIntName();
    QCOMPARE(seen, QStringList({ "a21", "b", "c" }));

    pki_base empty;
    QCOMPARE(empty.walk(nullptr), nullptr);
}

void tst_pki_base::deleteSubtreeLowersCounter()
{
    int before = pki_base::getCounter();
    auto *top = new pki_base("top");
    auto *mid = new pki_base("mid");
    top->appendChild(mid);
    mid->appendChild(new pki_base("leaf1"));
    mid->appendChild(new pki_base("leaf2"));
    QCOMPARE(pki_base::getCounter(), before + 4);
    delete top;
    QCOMPARE(pki_base::getCounter(), before);
}

void tst_pki_base::readLegacyInt()
{
    const unsigned char bytes[] = { 0x01, 0x02, 0x00, 0x00, 0xfe, 0xff, 0xff, 0xff, 0x07 };
    db_reader r(bytes, sizeof bytes);
    QCOMPARE(pki_base::readLegacyInt(r), 0x0201);
    QCOMPARE(pki_base::readLegacyInt(r), -2);
    QVERIFY_THROWS_EXCEPTION(errorEx, pki_base::readLegacyInt(r));
}

void tst_pki_base::passInfoWithoutWindow()
{
    pass_info p("title", "prompt");
    QCOMPARE(p.getWidget(), nullptr);
    QCOMPARE(p.getTitle(), QString("title"));
    QCOMPARE(p.getDescription(), QString("prompt"));
}

QTEST_MAIN(tst_pki_base)
#include "tst_pki_base.moc"
