// The main window's database life cycle: choosing, opening (the check of the
// file, its password, its settings) and closing a database.
#include "MainWindow.h"

#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>

#include <cerrno>
#include <cstdio>
#include <exception>

#include <openssl/asn1.h>

#include "DbPasswordOwner.h"
#include "ElidedLabel.h"
#include "MessageBox.h"
#include "NewX509.h"
#include "RezTreeView.h"
#include "db_file.h"
#include "db_key.h"
#include "db_lock.h"
#include "dbSetting.h"
#include "errorEx.h"
#include "folderOps.h"
#include "hashBox.h"

bool MainWindow::isDbOpen() const
{
    return dbOpen;
}

static QString dirOf(const QString &path)
{
    const int sep = path.lastIndexOf(QDir::separator());
    return sep < 0 ? path : path.left(sep);
}

void MainWindow::new_database()
{
    // It creates: its title says so, and it never claims to open.
    const QString name = QFileDialog::getSaveFileName(
        this, QString::fromUtf8("新建ROZI数据库"), dbDirectory,
        QString::fromUtf8("数据库( *.vdb );;所有文件( *.* )"), nullptr,
        QFileDialog::DontConfirmOverwrite);
    if (!name.isEmpty())
        openDatabaseFile(name);
}

void MainWindow::load_database()
{
    const QString name = QFileDialog::getOpenFileName(
        this, QString::fromUtf8("打开ROZI数据库"), dbDirectory,
        QString::fromUtf8("数据库( *.vdb );;所有文件( *.* )"));
    if (!name.isEmpty())
        openDatabaseFile(name);
}

void MainWindow::openDatabaseFile(const QString &name)
{
    close_database();
    dbFileName = name;
    dbDirectory = dirOf(name);
    init_database();
}

// Walks every record, deleted ones included. A file whose records do not
// add up to its size is damaged: opening it would write behind the damage
// or compact it away, so it is refused before anything is written.
static void checkDatabase(const QString &fileName, const db_lock &lock)
{
    db_file db(fileName);
    db_header head;
    qint64 end = 0;
    db.first(0);
    while (db.getHeader(&head)) {
        end = db.currentOffset() + head.len;
        if (db.next(0) < 0)
            break;
    }
    if (end != lock.fileSize())
        throw errorEx(QString::fromUtf8("数据库已损坏，未作任何改动'") + fileName + "'",
                      QString::fromUtf8("在：") + QString::number(end));
}

void MainWindow::init_database()
{
    fprintf(stderr, "Opening database: %s\n", dbFileName.toLocal8Bit().constData());
    if (dbOpen || lock)
        close_database();
    dbLists.clear();

    const QString fileName = dbFileName;
    try {
        lock.reset(new db_lock(fileName));
        // What a crash of an earlier run left is mended first: a record
        // cut short at the end is set aside beside the file and cut off.
        // Damage before the end is refused below, before anything else is
        // written.
        db_file::repairReport repaired;
        if (!lock->madeFile()) {
            repaired = db_file::openDatabase(fileName);
            checkDatabase(fileName, *lock);
        }
        if (repaired.tornTailAt >= 0)
            MessageBox::information(
                this, QString::fromUtf8("数据库末尾有一条未写完的记录（%1字节），已移到'%2'。")
                          .arg(repaired.tornTailBytes)
                          .arg(repaired.damagedFile));
        if (!setupPassword()) {
            abandonOpening();
            return;
        }
        createLists();
        resetSettings();
        db_file db(fileName);
        readSettings(db);
    } catch (errorEx &e) {
        abandonOpening();
        showError(e);
        return;
    } catch (const std::exception &e) {
        abandonOpening();
        showError(errorEx::unexpected(e, fileName));
        return;
    }
    dbOpen = true;
    settingsFile = fileName;
    openWindow = this;
    setWindowTitle(programTitle);
    enableDbWidgets(true);
    statusLabel->setFullText(QString::fromUtf8("数据库：") + fileName);
    fitToColumns();
}

// The lists' columns follow their rows, and a database just opened shows
// its columns at the width of what they hold. The window's size is left as
// it is: sized for one database's columns, it would grow with every
// opening and never give the room back. Columns wider than their view
// scroll.
void MainWindow::fitToColumns()
{
    for (RezTreeView *v : tabViews())
        if (v->model())
            v->resizeToContents();
}

// The five tabs' views, in the order of the lists.
std::array<RezTreeView *, 5> MainWindow::tabViews() const
{
    return { keyView, reqView, certView, tempView, crlView };
}

// Undoes a failed or cancelled opening completely: no list stays, the
// password is forgotten, the file is neither compacted nor, when this
// opening made it and left it empty, kept. Only the file it made is
// removed, never whatever lies under the name by now.
void MainWindow::abandonOpening()
{
    deleteLists();
    password.reset();
    if (lock)
        lock->discardMadeFile();
    lock.reset();
    dbFileName.clear();
}

void MainWindow::close_database()
{
    // Nothing the operator started is dropped unasked: a key still being
    // generated is waited for or cancelled first.
    if (dbLists.keyDb)
        dbLists.keyDb->settleGeneration(this);
    enableDbWidgets(false);
    statusLabel->setFullText(QString::fromUtf8(noDatabaseText));
    const bool wasOpen = dbOpen;
    dbOpen = false;
    settingsFile.clear();
    if (openWindow == this)
        openWindow = nullptr;
    deleteLists();
    password.reset();
    // A file whose last write may or may not have counted is left as it
    // is: opening it again settles that from what it holds.
    if (wasOpen && !db_file::inDoubt(dbFileName)) {
        showingErrors([&] {
            db_file db(dbFileName);
            if (db.compact(RECORD_DELETED | RECORD_OUTDATED) != 0)
                throw errorEx(QString::fromUtf8("数据库压缩失败'") + dbFileName + "'",
                              folderOps::osError(db.failureErrno()));
        });
    }
    lock.reset();
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    if (dbLists.keyDb)
        dbLists.keyDb->settleGeneration(this);
    QMainWindow::closeEvent(event);
}

// The default of every setting, put in force before a database's own
// settings are read, so that nothing of one database reaches the next.
void MainWindow::resetSettings()
{
    workingdir.clear();
    hashBox::setDefaultHash("SHA 256");
    mandatory_dn.clear();
    applyStringOpt("default");
}

void MainWindow::readSettings(db_file &db)
{
    QString value = dbSetting::read(db, "workingdir");
    if (!value.isNull())
        workingdir = value;
    value = dbSetting::read(db, "default_hash");
    if (!value.isNull())
        hashBox::setDefaultHash(value);
    value = dbSetting::read(db, "mandatory_dn");
    if (!value.isNull())
        mandatory_dn = NewX509::knownShortNames(value);
    // Nothing reads this setting any more.
    dbSetting::erase(db, "multiple_key_use");
    value = dbSetting::read(db, "string_opt");
    if (!value.isNull())
        applyStringOpt(value);
    applyWizardSettings();
}

// Only the four keys the library knows are ever handed to it; anything
// else stored in a database counts as "default".
void MainWindow::applyStringOpt(const QString &key)
{
    stringOptUnknown = !stringOptKeys.contains(key);
    string_opt = stringOptUnknown ? QString("default") : key;
    ASN1_STRING_set_default_mask_asc(string_opt.toLatin1().constData());
}

bool MainWindow::setupPassword()
{
    db_file db(dbFileName);
    // The password is held for as long as the database is open; an opening
    // that is cancelled or fails on its way drops it with its owner.
    password.reset();
    auto owner = std::make_unique<DbPasswordOwner>();
    if (!owner->open(db, dbSetting::read(db, "pwhash"), this))
        return false;
    if (owner->digestIsNew())
        dbSetting::write(db, "pwhash", owner->digest());
    password = std::move(owner);
    return true;
}
