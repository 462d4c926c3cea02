// The main window's whole-database operations: the dump into a folder, the
// import of an old dump, undelete (lists/Undelete.cpp), and the import of
// any PEM file.
#include "MainWindow.h"

#include <QFileDialog>
#include <QFileInfo>

#include <cstdio>
#include <cstring>


#include "DbPasswordOwner.h"
#include "MessageBox.h"
#include "SafeFile.h"
#include "SecretBytes.h"
#include "ShellBridge.h"
#include "Undelete.h"
#include "db_base.h"
#include "db_crl.h"
#include "db_key.h"
#include "db_temp.h"
#include "db_x509.h"
#include "db_x509req.h"
#include "errorEx.h"
#include "importFiles.h"
#include "load_pem.h"
#include "pass_info.h"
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
    SecretBytes entry(MAX_PASS_LENGTH);
    const int len = ShellBridge::passRead(entry.chars(), MAX_PASS_LENGTH - 1, 0, &p);
    if (len < 0)
        return;
    entry.chars()[len] = 0;

    db_base *const lists[5] = { dbLists.keyDb, dbLists.reqDb, dbLists.certDb, dbLists.tempDb,
                                dbLists.crlDb };
    showingErrors([&] {
        char pwhash[50];
        memset(pwhash, 0, sizeof(pwhash));
        readDump(file, lists, pwhash, sizeof(pwhash));
        // Compared where it is: no copy of the password is left behind.
        if (!oldDumpPasswordMatches(QByteArray::fromRawData(entry.chars(), len), QByteArray(pwhash))) {
            const QStringList buttons = { QString::fromUtf8("强行导入(&I)"),
                                          QString::fromUtf8("放弃操作(&C)") };
            // The operator decides: Esc does not abandon the import.
            if (MessageBox::ask(this, QMessageBox::Warning,
                                QString::fromUtf8("口令错误，私钥将被忽略？"), buttons, QString(),
                                MessageBox::noEscape) != 0)
                return;
        }
        // The old password is held while the dump is read, and gone however
        // the reading ends, before any error about it is shown.
        DbPasswordOwner oldPassword(DbPasswordOwner::oldDumpPassword);
        oldPassword.hold(entry.chars());
        readDump(file, lists, nullptr, 0);
    });
}

// The deleted records offered for import again: the lists' matter.
void MainWindow::undelete()
{
    if (!dbLists.keyDb)
        return;
    Undelete(this, &dbLists, dbFileName).run();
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
