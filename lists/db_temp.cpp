/*
 * Keeps the database's templates in the list and, beside them, a tree of predefined templates read
 * from the .rez files of a directory, which is never stored. The lookups tell the two sets apart
 * by defaultPrefix. Editing goes through execTempDialog, which runs the certificate wizard in
 * template mode on the template itself; alterTemp then saves it and puts back the old body if the
 * save fails. Renaming a template also renames it in every CA certificate that names it, in one
 * batch of the database file. Export, import and the context menu pass their work on to
 * ExportTarget, importFiles and the slots here.
 */
#include "db_temp.h"

#include <QComboBox>
#include <QContextMenuEvent>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QMainWindow>
#include <QMenu>

#include "DbWizardSources.h"
#include "ExportTarget.h"
#include "SafeFile.h"
#include "MessageBox.h"
#include "NewX509.h"
#include "NewX509Sources.h"
#include "RezTreeView.h"
#include "ShellBridge.h"
#include "dbLists.h"
#include "db_file.h"
#include "db_key.h"
#include "db_x509.h"
#include "db_x509req.h"
#include "errorEx.h"
#include "importFiles.h"
#include "load_temp.h"
#include "oidFiles.h"
#include "pki_key.h"
#include "pki_temp.h"
#include "pki_x509.h"
#include "pki_x509req.h"
#include "platform.h"

// findByName strips this prefix to look among the predefined templates only, so a choice text
// alone says which set it came from.
const QString db_temp::defaultPrefix = "[default] ";

namespace {

pki_temp *tempOf(pki_base *item)
{
    // Null when item is not a template, so every caller checks the result before using it.
    return qobject_cast<pki_temp *>(item);
}

}

db_temp::db_temp(const QString &dbFile, QMainWindow *mainwin, DbLists *lists,
                 const QString &predefDir)
    : db_base(dbFile, mainwin, lists), predefs(nullptr)
{
    rootItem->setIntName("[temp root]");
    headers << QString("名称") << QString("类型");
    deleteText = "删除模版";
    if (mainwin)
        view = mainwin->findChild<RezTreeView *>("tempView");
    dumpDir = "templates";
    // Stored templates are read first; the predefined ones are read again each time a list is
    // built.
    readPKIs();
    // An empty predefDir falls back to installDir().
    loadPredefs(predefDir.isEmpty() ? installDir() : predefDir);
}

db_temp::~db_temp()
{
    // predefs is created at the start of loadPredefs, even when the directory is missing, so it is
    // never null here or in predefinedTemplates.
    delete predefs;
}

pki_base *db_temp::createPKI()
{
    return new pki_temp(QString());
}

QVariant db_temp::data(const QModelIndex &index, int role) const
{
    // Column 1 turns caType into a label: 0, 1 and 2 pick the three texts, so caType 2 shows
    // 最终用户证书. Any other value leaves the cell empty.
    if (index.isValid() && index.column() == 1 && (role == Qt::DisplayRole || role == Qt::EditRole)) {
        if (const pki_temp *t = tempOf(itemOf(index))) {
            static const char *const kinds[] = { "未定义", "颁发者证书", "最终用户证书" };
            if (t->caType >= 0 && t->caType < 3)
                return QString::fromUtf8(kinds[t->caType]);
            return QVariant();
        }
    }
    return db_base::data(index, role);
}

bool db_temp::setData(const QModelIndex &index, const QVariant &value, int role)
{
    pki_temp *t = index.isValid() && role == Qt::EditRole ? tempOf(itemOf(index)) : nullptr;
    db_x509 *certs = lists ? lists->certDb : nullptr;
    // When this is not an edit, there is no certificate list, or the list lives only in memory,
    // the base class renames on its own.
    if (!t || !certs || inMemoryOnly())
        return db_base::setData(index, value, role);
    const QString oldName = t->getIntName();
    QList<pki_x509 *> naming;
    for (pki_base *item : certs->allItems()) {
        auto *cert = qobject_cast<pki_x509 *>(item);
        if (cert && cert->getCaTemplate() == oldName)
            naming << cert;
    }
    // No CA names this template, so a plain rename is enough.
    if (naming.isEmpty())
        return db_base::setData(index, value, role);
    const QString newName = pki_base::storableName(value.toString());
    // An empty or unchanged name returns false before the file is touched.
    if (newName.isEmpty() || newName == oldName)
        return false;

    // The template's new name and the CAs that follow it are one batch of
    // the file: they count together or not at all, and memory follows only
    // what the file took.
    QString kept;
    try {
        db_file file(dbFile);
        file.beginBatch();
        try {
            // Renamed as a new copy under the new name and the old one
            // erased: a header rewritten in place would count on its own.
            const int type = t->getType();
            if (file.nameInUse(newName, type)) {
                // The name is already taken for this type: the batch is rolled back and nothing is
                // written.
                file.rollback();
                return false;
            }
            file.first();
            // find gives 0 when the old record is found; any other result aborts the whole batch.
            if (file.find(type, oldName) != 0)
                throw errorEx(QString::fromUtf8("数据库中没有'%1'的记录，什么也没有写入").arg(oldName), dbFile);
            file.addRecord(t->toData(), t->getVersion(), type, newName);
            file.eraseRecord();
            for (pki_x509 *cert : std::as_const(naming)) {
                // Each body is built with the new name, then the name is set back, so memory keeps
                // the old name until the commit has gone through.
                cert->setCaTemplate(newName);
                const QByteArray body = cert->toData();
                cert->setCaTemplate(oldName);
                file.setRecord(body, cert->getVersion(), cert->getType(), cert->getIntName());
            }
            file.commit();
        } catch (...) {
            file.rollback();
            throw;
        }
        // Whatever afterCommitFailure reports is passed to showKept at the end, together with the
        // note about the old copy.
        kept = file.afterCommitFailure();
    } catch (const errorEx &e) {
        ShellBridge::error(unchanged(QString::fromUtf8("'%1'未改名为'%2'").arg(oldName, newName), e, dbFile));
        return false;
    }
    // Memory takes the new name only after the file took it, and each affected certificate's whole
    // row is redrawn.
    t->setIntName(newName);
    emit dataChanged(index, index);
    for (pki_x509 *cert : std::as_const(naming)) {
        cert->setCaTemplate(newName);
        const QModelIndex idx = certs->indexOf(cert);
        if (idx.isValid())
            emit certs->dataChanged(idx, idx.siblingAtColumn(certs->columnCount() - 1));
    }
    showKept(QString::fromUtf8("'%1'已保存；旧的副本将在下次打开数据库时清除").arg(newName), kept);
    return true;
}

void db_temp::loadPredefs(const QString &dirName)
{
    predefs = new pki_temp(QString());
    QDir dir(dirName);
    if (dirName.isEmpty() || !dir.exists())
        return;
    // Only plain files, no links, sorted by name regardless of case, so the predefined templates
    // come in alphabetical order.
    const QFileInfoList entries = dir.entryInfoList(QDir::Files | QDir::NoSymLinks, QDir::Name | QDir::IgnoreCase);
    for (const QFileInfo &fi : entries) {
        const QString path = dir.absolutePath() + "/" + fi.fileName();
        // The extension test ignores case, so "ca.REZ" is read as well.
        if (!path.endsWith(".rez", Qt::CaseInsensitive))
            continue;
        // The unique_ptr deletes a template that fails to load; predefs takes it only after
        // loadFromFile succeeded.
        std::unique_ptr<pki_temp> t(new pki_temp(QString()));
        try {
            t->loadFromFile(path);
        } catch (const errorEx &) {
            broken << path;
            continue;
        }
        predefs->appendChild(t.release());
    }
    // One box for all the files that failed, not one per file.
    if (!broken.isEmpty()) {
        QStringList lines;
        for (const QString &p : broken)
            lines << "模版不正确：" + p;
        // broken keeps the failed paths after this, for brokenPredefs.
        MessageBox::warning(mainwin, lines.join("\n"));
    }
}

QList<pki_temp *> db_temp::predefinedTemplates() const
{
    QList<pki_temp *> result;
    for (int i = 0; i < predefs->childCount(); i++)
        if (pki_temp *t = tempOf(predefs->child(i)))
            result << t;
    return result;
}

QStringList db_temp::templateChoices() const
{
    QStringList result;
    // Predefined templates come first, each with the prefix: a predefined "CA" is offered as
    // "[default] CA". The stored names follow.
    for (pki_temp *t : predefinedTemplates())
        result << defaultPrefix + t->getIntName();
    result << itemNames();
    return result;
}

pki_temp *db_temp::findByName(const QString &name) const
{
    if (name.startsWith(defaultPrefix)) {
        // "[default] CA" is looked up as "CA" among the predefined templates only; no stored
        // template is returned for a prefixed name.
        const QString plain = name.mid(defaultPrefix.size());
        for (pki_temp *t : predefinedTemplates())
            if (t->getIntName() == plain)
                return t;
        return nullptr;
    }
    return tempOf(db_base::findByName(name));
}

std::unique_ptr<pki_temp> db_temp::templateCopy(const QString &choice) const
{
    pki_temp *t = findByName(choice);
    if (!t)
        return nullptr;
    return std::unique_ptr<pki_temp>(new pki_temp(t));
}

// ---- wizard -----------------------------------------------------------------------

void db_temp::setWizardSources(NewX509Sources *sources)
{
    wizardSources = sources;
}

NewX509Sources *db_temp::getWizardSources()
{
    // Sources given through setWizardSources take precedence. Otherwise a set is built once, from
    // a DbLists whose template list is this one, and reused on later calls.
    if (wizardSources)
        return wizardSources;
    if (!ownSources)
        {
        DbLists self;
        self.tempDb = this;
        ownSources.reset(new DbWizardSources(lists, self));
    }
    return ownSources.get();
}

void db_temp::setWizardSettings(const NewX509Settings &settings)
{
    wizardSettings = settings;
}

bool db_temp::execTempDialog(pki_temp *t)
{
    // Settings that carry no NIDs of any of the three kinds are replaced by the installed ones.
    if (wizardSettings.ekuNids.isEmpty() && wizardSettings.dnNids.isEmpty() &&
        wizardSettings.aiaNids.isEmpty())
        wizardSettings = DbWizardSources::installedSettings();
    // The dialog is deleted on every return. connNewX509 is emitted before the dialog is set up,
    // so listeners are connected before it loads the template.
    const std::unique_ptr<NewX509> dlg(new NewX509(mainwin, getWizardSources(), wizardSettings));
    emit connNewX509(dlg.get());
    dlg->setupTemplateMode(t);
    dlg->loadFromTemplate(t);
    if (dlg->exec() != QDialog::Accepted)
        return false;
    // t changes only when the dialog was accepted.
    dlg->storeToTemplate(t);
    return true;
}

bool db_temp::alterTemp(pki_temp *t)
{
    if (!t)
        return false;
    // The dialog edits the template in place; a save that fails puts back
    // what the record still holds.
    const QByteArray before = t->toData();
    const QString name = t->getIntName();
    if (!execTempDialog(t))
        return false;
    try {
        savePKI(t);
    } catch (const errorEx &) {
        restoreBody(t, before);
        t->setIntName(name);
        throw;
    }
    const QModelIndex idx = indexOf(t);
    // The whole row is redrawn, since the dialog may have changed any column.
    if (idx.isValid())
        emit dataChanged(idx, idx.siblingAtColumn(columnCount() - 1));
    return true;
}

pki_temp *db_temp::current() const
{
    return currentIdx.isValid() ? tempOf(itemOf(currentIdx)) : nullptr;
}

void db_temp::newItem()
{
    try {
        const QList<pki_temp *> pre = predefinedTemplates();
        QInputDialog ask(mainwin);
        ask.setWindowTitle("新建模版");
        ask.setLabelText("重置模版各项");
        QStringList choices("<无>");
        for (pki_temp *t : pre)
            choices << t->getIntName();
        ask.setComboBoxItems(choices);
        ask.setComboBoxEditable(false);
        ask.setTextValue(choices.first());
        // The choice is taken by its row, never by its text: a predefined
        // template may carry any name, "<无>" included.
        int row = 0;
        if (QComboBox *box = ask.findChild<QComboBox *>()) {
            // Each row's data is its index minus one ("<无>" gets -1), and the slot adds one back.
            // Picking the second predefined template (combo row 2) gives row 2 and pre.at(1).
            // Without a combo box, or without a change, row stays 0 and the new template starts
            // empty.
            for (int i = 0; i < box->count(); i++)
                box->setItemData(i, i - 1);
            connect(box, qOverload<int>(&QComboBox::currentIndexChanged), &ask,
                    [&row, box](int i) { row = box->itemData(i).toInt() + 1; });
        }
        if (ask.exec() != QDialog::Accepted)
            return;
        std::unique_ptr<pki_temp> t;
        if (row <= 0)
            t.reset(new pki_temp(QString()));
        else if (row - 1 < pre.size())
            t.reset(new pki_temp(pre.at(row - 1)));
        else
            return;
        // Every new template starts out named "--" before the wizard opens.
        t->setIntName("--");
        if (!execTempDialog(t.get()))
            return;
        addPKI(t.get());
        // Released only after addPKI returned; if addPKI throws, the unique_ptr deletes the
        // template.
        t.release();
    } catch (const errorEx &e) {
        ShellBridge::error(e);
    }
}

void db_temp::changeTemp()
{
    alterTemp();
}

// Showing a template is editing it.
void db_temp::alterTemp()
{
    // Goes through showPki so that errors are shown in a box rather than thrown out of a slot.
    showPki(current());
}

void db_temp::showPki(pki_base *item)
{
    pki_temp *t = tempOf(item);
    if (!t)
        return;
    try {
        alterTemp(t);
    } catch (const errorEx &e) {
        ShellBridge::error(e);
    }
}

pki_temp *db_temp::duplicate(pki_temp *t)
{
    if (!t)
        return nullptr;
    // The copy is named "<name> 复制" and released only once addPKI succeeded; a throw deletes it.
    std::unique_ptr<pki_temp> copy(new pki_temp(t));
    copy->setIntName(t->getIntName() + " 复制");
    addPKI(copy.get());
    return copy.release();
}

void db_temp::duplicateTemp()
{
    try {
        duplicate(current());
    } catch (const errorEx &e) {
        ShellBridge::error(e);
    }
}

void db_temp::certFromTemp()
{
    // Without a current template nothing is emitted; listeners of newCert and newReq build the
    // item.
    if (pki_temp *t = current())
        emit newCert(t);
}

void db_temp::reqFromTemp()
{
    if (pki_temp *t = current())
        emit newReq(t);
}

// ---- files ------------------------------------------------------------------------

void db_temp::exportTemp(pki_temp *t, const QString &fileName, SafeFile::Agreement agreed)
{
    if (!t || fileName.isEmpty())
        return;
    const QString fname = QDir::fromNativeSeparators(fileName);
    // The target check runs before the working directory changes or anything is written.
    ExportTarget::forDatabase(getDbFile()).check(fname);
    ShellBridge::changeWorkingDir(QFileInfo(fname).absolutePath());
    t->writeTemplate(fname, std::move(agreed));
}

void db_temp::store()
{
    pki_temp *t = current();
    if (!t)
        return;
    try {
        const ExportTarget target = ExportTarget::forDatabase(getDbFile());
        SafeFile::Agreement agreed;
        // The dialog first suggests the working directory, the template's file-safe name and
        // ".rez".
        QString fname = ShellBridge::workingDir() + QDir::separator() +
                        t->getFileSafeName() + ".rez";
        // The program asks its own question before an existing file is
        // replaced (the toolkit's says nothing of where a link points) and
        // notes what it asked about: a file swapped in while it is up is not
        // written over. A name that cannot take the template (the open
        // database, a missing folder) is refused with the reason; either
        // way the dialog opens again on it.
        for (;;) {
            fname = QFileDialog::getSaveFileName(mainwin, "模版另存为", fname,
                                                 "模版文件( *.rez);; 所有文件( *.* )", nullptr,
                                                 QFileDialog::DontConfirmOverwrite);
            if (fname.isEmpty())
                return;
            if (target.confirm(mainwin, fname, &agreed))
                break;
        }
        exportTemp(t, fname, std::move(agreed));
    } catch (const errorEx &e) {
        ShellBridge::error(e);
    }
}

pki_base *db_temp::importFile(const QString &fileName)
{
    std::unique_ptr<pki_temp> t(new pki_temp(QString()));
    // A file that cannot be read throws before importPKI, so nothing is added. The returned item
    // may be another one than t.
    t->loadFromFile(fileName);
    pki_base *held = importPKI(t.get());
    t.release();
    return held;
}

// Through the import road of every tab: the first file's directory
// becomes the working directory, several files go through the collector.
void db_temp::load()
{
    try {
        load_temp l;
        importFiles(mainwin, lists, l);
    } catch (const errorEx &e) {
        ShellBridge::error(e);
    }
}

void db_temp::popupMenu(QContextMenuEvent *event, const QModelIndex &index)
{
    // currentIdx is set for the actions, which run inside menu.exec, and cleared once it returns.
    // Only a row under the cursor gets the row actions.
    currentIdx = index;
    QMenu menu(mainwin);
    menu.addAction("新建模版", this, &db_temp::newItem);
    menu.addAction("导入", this, &db_temp::load);
    if (index.isValid()) {
        menu.addAction("更名", this, &db_base::edit);
        menu.addAction("导出", this, &db_temp::store);
        menu.addAction("更改", this, qOverload<>(&db_temp::alterTemp));
        menu.addAction("删除", this, &db_base::delete_ask);
        menu.addAction("复制", this, &db_temp::duplicateTemp);
        menu.addAction("生成证书", this, &db_temp::certFromTemp);
        menu.addAction("生成证书申请", this, &db_temp::reqFromTemp);
    }
    // Without an event, the menu opens at the cursor.
    menu.exec(event ? event->globalPos() : QCursor::pos());
    currentIdx = QModelIndex();
}
