// The main window's whole-database operations: the dump into a folder, the
// import of an old dump, undelete, and the import of any PEM file.
#include "MainWindow.h"

#include <QCryptographicHash>
#include <QFileDialog>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

#include <openssl/crypto.h>

#include "ImportMulti.h"
#include "MessageBox.h"
#include "SafeFile.h"
#include "ShellBridge.h"
#include "db_base.h"
#include "db_file.h"
#include "db_crl.h"
#include "db_key.h"
#include "db_temp.h"
#include "db_x509.h"
#include "db_x509req.h"
#include "derOf.h"
#include "errorEx.h"
#include "importFiles.h"
#include "load_pem.h"
#include "pass_info.h"
#include "pki_crl.h"
#include "pki_key.h"
#include "pki_temp.h"
#include "pki_x509.h"
#include "pki_x509req.h"
#include "readDump.h"

// Every item as a file of its own below a chosen directory: keys,
// certificates, templates, revocation lists, requests. The first failure
// ends the dump; what was written stays.
void MainWindow::dump_database()
{
    if (!dbLists.keyDb)
        return;
    const QString dirName = QFileDialog::getExistingDirectory(
        this, QString::fromUtf8("备份数据库到目录"), getWorkingDir(), QFileDialog::ShowDirsOnly);
    if (dirName.isEmpty())
        return;
    // The dump holds every private key: a directory made for it is the
    // owner's alone, and is made where the path leads through no link
    // another user could have put there.
    if (!QFileInfo(dirName).isDir()) {
        const SafeFile::Result made = SafeFile::newFolder(dirName);
        if (!made.ok) {
            showError(errorEx(made.opened ? made.error
                                          : QString::fromUtf8("不能新建目录'") + dirName + "'\n" + made.error));
            return;
        }
    }
    printf("Dumping to %s\n", dirName.toLocal8Bit().constData());
    fflush(stdout);
    showingErrors([&] {
        const QList<db_base *> order = { dbLists.keyDb, dbLists.certDb, dbLists.tempDb, dbLists.crlDb,
                                         dbLists.reqDb };
        for (db_base *list : order) {
            if (list)
                list->dump(dirName);
        }
    });
}

// Reads a dump of the earlier generation twice: first only for the digest
// of its password, then, once the operator has given that password (or
// chosen to go on without it), for its items, which each list takes in
// under its own rules.
void MainWindow::import_dbdump()
{
    if (!dbLists.keyDb)
        return;
    const QString file = QFileDialog::getOpenFileName(
        this, QString::fromUtf8("导入旧数据库"), dbDirectory,
        QString::fromUtf8("备份库( *.dump );;所有文件( *.* )"));
    if (file.isEmpty())
        return;
    // A file that is no dump would only lead to a question about a wrong
    // password and then import nothing without a word.
    try {
        if (!isOldDump(file)) {
            MessageBox::warning(this, QString::fromUtf8("'%1'不是旧数据库的备份文件（其中没有"
                                                        "\"database=\"段落），没有导入任何数据项。")
                                          .arg(file));
            return;
        }
    } catch (errorEx &e) {
        showError(e);
        return;
    }

    pass_info p(QString::fromUtf8("导入口令"), QString::fromUtf8("请输入旧数据库的口令"), this);
    // The old keys are converted with at most MAX_PASS_LENGTH - 1 bytes of
    // the password: the prompt refuses a longer one rather than have it
    // checked in full here and used cut there.
    char entry[MAX_PASS_LENGTH];
    memset(entry, 0, sizeof(entry));
    const int len = ShellBridge::passRead(entry, MAX_PASS_LENGTH - 1, 0, &p);
    if (len < 0)
        return;
    entry[len] = 0;
    const QByteArray entryBytes(entry, len);

    db_base *const lists[5] = { dbLists.keyDb, dbLists.reqDb, dbLists.certDb, dbLists.tempDb,
                                dbLists.crlDb };
    showingErrors([&] {
        char pwhash[50];
        memset(pwhash, 0, sizeof(pwhash));
        readDump(file, lists, pwhash, sizeof(pwhash));
        if (!oldDumpPasswordMatches(entryBytes, QByteArray(pwhash))) {
            const QStringList buttons = { QString::fromUtf8("强行导入(&I)"),
                                          QString::fromUtf8("放弃操作(&C)") };
            // The operator decides: Esc does not abandon the import.
            if (MessageBox::ask(this, QMessageBox::Warning,
                                QString::fromUtf8("口令错误，私钥将被忽略？"), buttons, QString(),
                                MessageBox::noEscape) != 0) {
                OPENSSL_cleanse(entry, sizeof(entry));
                return;
            }
        }
        pki_key::setOldDbPassword(entry);
        OPENSSL_cleanse(entry, sizeof(entry));
        readDump(file, lists, nullptr, 0);
    });
    OPENSSL_cleanse(entry, sizeof(entry));
    pki_key::clearOldDbPassword();
}

// Does a deleted record's item hold what a held item holds? Templates are
// never duplicates by their own rule, so their bodies are compared; a key
// counts as there only when the held one has whatever private part the
// deleted one had.
static bool sameContent(pki_base *deleted, pki_base *held)
{
    if (auto *t = qobject_cast<pki_temp *>(deleted)) {
        auto *other = qobject_cast<pki_temp *>(held);
        return other && t->toData() == other->toData();
    }
    if (auto *k = qobject_cast<pki_key *>(deleted)) {
        auto *other = qobject_cast<pki_key *>(held);
        return other && k->compare(other) && (other->isPrivKey() || !k->isPrivKey());
    }
    return deleted->compare(held);
}

// What items of equal content share, so that each deleted record is
// compared only with the few items that may hold the same: a digest of
// what the stored bytes hold, never of a decoded copy. Revocation lists
// compare by issuer and dates: they share one key.
static QByteArray contentKey(pki_base *item)
{
    QByteArray bytes;
    if (auto *t = qobject_cast<pki_temp *>(item)) {
        bytes = t->toData();
    } else if (auto *x = qobject_cast<pki_x509 *>(item)) {
        // Names and key as read from the stored bytes: equal certificates
        // share them, and only a renewal shares them with another.
        bytes = QByteArray::number(x->subjectKey()) + ':' + QByteArray::number(x->issuerKey()) + ':' +
                x->publicKeyBits();
    } else if (auto *r = qobject_cast<pki_x509req *>(item)) {
        bytes = r->getReq() ? derOf<X509_REQ>(r->getReq(), i2d_X509_REQ) : QByteArray();
    } else if (auto *k = qobject_cast<pki_key *>(item)) {
        bytes = k->publicKeyBits();
    }
    return QByteArray::number(item->getType()) + ':' +
           QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

using ContentIndex = QHash<QByteArray, QList<pki_base *>>;

// held files the items of every list asked about so far (filed names
// those lists) and every item offered, by contentKey.
static bool alreadyThere(pki_base *item, db_base *list, ContentIndex &held, QSet<const db_base *> &filed)
{
    if (list && !filed.contains(list)) {
        filed.insert(list);
        for (pki_base *p : list->allItems())
            held[contentKey(p)] << p;
    }
    const auto it = held.constFind(contentKey(item));
    if (it == held.cend())
        return false;
    for (pki_base *o : *it)
        if (sameContent(item, o))
            return true;
    return false;
}

// Offers the items whose records were deleted since the last compaction
// for import again. A record replaced by a newer copy (flagged outdated as
// well) is not offered, nor are settings. Only what is not there is
// offered: a record whose item is held again (imported anew, or restored
// before) or that is already offered once would come back as a second
// copy under a new name. What is restored keeps its record's name unless a
// live item of its kind took that name meanwhile.
void MainWindow::undelete()
{
    if (!dbLists.keyDb)
        return;
    std::unique_ptr<ImportMulti> collector(new ImportMulti(this, &dbLists));
    ContentIndex held;
    QSet<const db_base *> filed;
    try {
        db_file db(dbFileName);
        for (db.first(RECORD_OUTDATED); !db.isEnd(); db.next(RECORD_OUTDATED)) {
            db_header head;
            db.getHeader(&head);
            if (!(head.flags & RECORD_DELETED))
                continue;
            const QString name = db_file::headerName(head);
            std::unique_ptr<pki_base> item;
            db_base *list = nullptr;
            switch (head.type) {
            case KEY_RECORD:
                item.reset(new pki_key(name, EVP_PKEY_RSA));
                list = dbLists.keyDb;
                break;
            case REQ_RECORD:
                item.reset(new pki_x509req(name));
                list = dbLists.reqDb;
                break;
            case CERT_RECORD:
                item.reset(new pki_x509(name));
                list = dbLists.certDb;
                break;
            case CRL_RECORD:
                item.reset(new pki_crl(name));
                list = dbLists.crlDb;
                break;
            case TEMP_RECORD:
                item.reset(new pki_temp(name));
                list = dbLists.tempDb;
                break;
            default:
                continue;
            }
            try {
                const QByteArray body = db.loadRecord(&head);
                item->fromData(reinterpret_cast<const unsigned char *>(body.constData()), &head);
            } catch (errorEx &e) {
                showError(e);
                continue;
            } catch (const std::exception &e) {
                showError(errorEx::unexpected(e, item->getIntName()));
                continue;
            }
            if (alreadyThere(item.get(), list, held, filed))
                continue;
            db_base::keepStoredName(item.get());
            held[contentKey(item.get())] << item.get();
            collector->addItem(item.release());
        }
    } catch (errorEx &e) {
        showError(e);
        return;
    }
    if (collector->entries() == 0) {
        MessageBox::information(this, QString::fromUtf8("找不到已删除的项"));
        return;
    }
    showingErrors([&] {
        collector->execute(true);
    });
}

// Any PEM file: the import collector sorts what it reads into the lists.
void MainWindow::loadPem()
{
    if (!dbLists.keyDb)
        return;
    showingErrors([&] {
        load_pem pem;
        importFiles(this, &dbLists, pem);
    });
}
