#include "DbPasswordOwner.h"

#include <cstring>

#include "DbPasswordPrompt.h"
#include "MessageBox.h"
#include "ShellBridge.h"
#include "db_file.h"
#include "errorEx.h"
#include "pass_info.h"
#include "pki_key.h"

static QString digestOf(const char *pass)
{
    const QString digest = pki_key::passwordDigest(pass);
    if (digest.isEmpty())
        throw errorEx(QString::fromUtf8("无法计算口令的摘要（MD5不可用），数据库不能打开"));
    return digest;
}

DbPasswordOwner::DbPasswordOwner(Held held)
    : held(held)
{
    wipe();
}

DbPasswordOwner::~DbPasswordOwner()
{
    wipe();
}

void DbPasswordOwner::wipe()
{
    if (held == oldDumpPassword) {
        pki_key::clearOldDbPassword();
        return;
    }
    pki_key::clearDbPassword();
    pki_key::dbPasswordHash.clear();
}

QString DbPasswordOwner::digest() const
{
    return held == databasePassword ? pki_key::dbPasswordHash : QString();
}

void DbPasswordOwner::hold(const char *pass)
{
    wipe();
    if (held == oldDumpPassword) {
        pki_key::setOldDbPassword(pass);
        return;
    }
    if (pass)
        strncpy(pki_key::dbPassword, pass, MAX_PASS_LENGTH - 1);
    pki_key::dbPasswordHash = digestOf(pki_key::dbPassword);
}

bool DbPasswordOwner::passwordOpensAKey(db_file &db, bool *keysFound)
{
    *keysFound = false;
    for (db.first(); !db.isEnd(); db.next()) {
        db_header head;
        db.getHeader(&head);
        if (head.type != KEY_RECORD)
            continue;
        const QByteArray body = db.loadRecord(&head);
        pki_key key(db_file::headerName(head));
        try {
            key.fromData(reinterpret_cast<const unsigned char *>(body.constData()), &head);
            if (!key.isPrivKey() || key.getOwnPass() != passDatabase)
                continue;
            *keysFound = true;
            key.decryptKey();
            return true;
        } catch (errorEx &) {
            // A wrong password, or a key that cannot be read: try the next.
        }
    }
    return !*keysFound;
}

bool DbPasswordOwner::ask(db_file &db, const QString &stored, QWidget *parent)
{
    pass_info p(QString::fromUtf8("新口令"),
                QString::fromUtf8("请输入用于加密数据库内私钥的口令"), parent);
    char *pass = pki_key::dbPassword;
    const int size = MAX_PASS_LENGTH - 1;

    if (!stored.isEmpty()) {
        pki_key::dbPasswordHash = stored;
        // A database under the empty password opens without a prompt.
        if (digestOf("") == stored)
            return true;
        p.setTitle(QString::fromUtf8("口令"));
        p.setDescription(QString::fromUtf8("请输入解锁数据库的口令"));
        return DbPasswordPrompt::askUntilRight(pass, MAX_PASS_LENGTH, stored, p);
    }

    // No digest stored: a new database, or one that lost its "pwhash". When
    // the file already holds keys under the database password, the password
    // asked for must open one of them before its digest is stored;
    // otherwise those keys could never be read again.
    bool keysFound = false;
    pki_key::dbPasswordHash = digestOf("");
    passwordOpensAKey(db, &keysFound);
    pki_key::dbPasswordHash.clear();
    if (keysFound) {
        p.setTitle(QString::fromUtf8("口令"));
        p.setDescription(QString::fromUtf8("请输入解锁数据库的口令"));
    }
    for (;;) {
        const int len = keysFound ? ShellBridge::passRead(pass, size, 0, &p)
                                  : ShellBridge::passWrite(pass, size, 1, &p);
        if (len < 0)
            return false;
        pass[len] = 0;
        pki_key::dbPasswordHash = digestOf(pass);
        bool found = false;
        if (!keysFound || passwordOpensAKey(db, &found))
            break;
        pki_key::dbPasswordHash.clear();
        MessageBox::warning(parent, QString::fromUtf8("口令核对出错，请重试。"));
    }
    newDigest = true;
    return true;
}

bool DbPasswordOwner::open(db_file &db, const QString &stored, QWidget *parent)
{
    newDigest = false;
    // Whatever was held before is no answer for this database: a stale
    // password must not open one under the same password unasked.
    wipe();
    bool opened = false;
    try {
        opened = ask(db, stored, parent);
    } catch (...) {
        wipe();
        throw;
    }
    if (!opened)
        wipe();
    return opened;
}
