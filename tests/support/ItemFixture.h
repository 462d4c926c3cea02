#ifndef ROZI_ITEMFIXTURE_H
#define ROZI_ITEMFIXTURE_H

#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>

#include "ListSession.h"

class db_base;
class pki_key;
class pki_x509;

// The item lists' write tests around one small PKI made once per test
// class: a CA, a leaf it issued (serial 0x11), a second one with a high
// serial (0x50), an unrelated key pair with its public half in other.pub,
// and a revocation list of the CA. Each test names its subjects ("<prefix>
// CA", "<prefix> Leaf" ...) and its revocation list file, so that the files
// of one never pass for another's.
class ItemFixture : protected ListSession
{
protected:
    // A write path: what brings a fresh database to where the action
    // starts, and the action (it throws what the list throws).
    struct Path
    {
        std::function<void()> setup;
        std::function<void()> action;
    };

    // For initTestCase(): makes the files in dir and keeps message boxes
    // from waiting for an answer (a box nobody answers would hang the run).
    void makeFiles(const QString &prefix, const QString &crlFile);
    // For cleanup(): no file call fails any more, and the session ends.
    void endRun();

    QString path(const QString &name) const { return dir.filePath(name); }
    pki_x509 *cert(const QString &name) const;
    pki_key *loadKey(const QString &file) const;
    pki_x509 *loadCert(const QString &file, const QString &name) const;

    // The CA with its key and a template it names, a leaf it issued set to
    // be always trusted, and the public half of another key.
    void baseSetup();
    // baseSetup(), with the CA counting below the high serial, as a CA
    // made elsewhere may: importing the high certificate raises its counter.
    void lowCounterSetup();
    // Imports high.pem as "high" into the certificate list.
    void importHigh();
    // The paths both write tests take alike ("revoke", "unrevoke", "trust",
    // "template rename", "own password", "renewal", "batch merging a key"),
    // all from baseSetup(); an empty Path for any other name.
    Path commonPath(const QString &name);
    // An import batch as the import collector runs it: add, then commit; a
    // failed commit hands back what it added, which is freed here.
    static void inBatch(const QList<db_base *> &members, const std::function<void()> &add);

    // Every list's rows as the window shows them, with the fields of
    // certificates, templates and keys that no column shows; sorted.
    QStringList shown() const;

    QTemporaryDir dir;
};

#endif
