#include "ImportMulti.h"

#include <QCoreApplication>
#include <QMainWindow>
#include <QPixmap>
#include <QProgressDialog>
#include <QSet>

#include <exception>
#include <memory>

#include "CertDetail.h"
#include "CrlDetail.h"
#include "DbListsFactory.h"
#include "DuplicateReport.h"
#include "KeyDetail.h"
#include "MessageBox.h"
#include "ReqDetail.h"
#include "ShellBridge.h"
#include "dbLists.h"
#include "db_base.h"
#include "db_crl.h"
#include "db_key.h"
#include "db_temp.h"
#include "db_x509.h"
#include "db_x509req.h"
#include "errorEx.h"
#include "loadPixmap.h"
#include "pki_crl.h"
#include "pki_key.h"
#include "pki_multi.h"
#include "pki_pkcs12.h"
#include "pki_pkcs7.h"
#include "pki_temp.h"
#include "pki_x509.h"
#include "pki_x509req.h"


namespace {

// The collector's private list: memory only (it is never given a file and
// reads no records), plus taking every item out in one model reset so that
// importing thousands of items does not renumber the rows once per item.
class PendingList : public db_base
{
public:
    explicit PendingList(QMainWindow *mainwin)
        : db_base("/dev/null", mainwin)
    {
    }

    QList<pki_base *> takeAll()
    {
        QList<pki_base *> items;
        beginResetModel();
        while (rootItem->childCount() > 0)
            items << rootItem->takeFirstChild();
        endResetModel();
        return items;
    }
};

} // namespace

ImportMulti::ImportMulti(QMainWindow *mainwin_, DbLists *lists_)
    : QDialog(mainwin_),
      itemList(new PendingList(mainwin_)),
      mainwin(mainwin_),
      lists(lists_)
{
    // The form's own title tells it apart from the main window.
    setupUi(this);
    const std::unique_ptr<QPixmap> picture(loadPixmap("bigcert.png"));
    if (picture && !picture->isNull())
        image->setPixmap(*picture);
    listView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    listView->setModel(itemList);
    if (pki_key::icons[0])
        listView->setIconSize(pki_key::icons[0]->size());
    listView->setSelectionMode(QAbstractItemView::ExtendedSelection);
    connect(listView, &QListView::doubleClicked, this, &ImportMulti::on_butDetails_clicked);
}

ImportMulti::~ImportMulti()
{
    listView->setModel(nullptr);
    delete itemList;
}

bool ImportMulti::isStoredKind(const QString &cls)
{
    return cls == "pki_x509" || cls == "pki_key" || cls == "pki_x509req" || cls == "pki_crl" ||
           cls == "pki_temp";
}

void ImportMulti::unknownKind(const QString &cls)
{
    MessageBox::warning(this, QString::fromUtf8("此项类型无法识别：") + cls);
}

void ImportMulti::addItem(pki_base *item)
{
    if (!item)
        return;
    const QString cls = item->getClassName();
    if (isStoredKind(cls)) {
        itemList->attachPKI(item);
        return;
    }
    if (cls == "pki_pkcs7") {
        auto *p7 = static_cast<pki_pkcs7 *>(item);
        for (int i = 0; i < p7->numCert(); i++)
            addItem(p7->getCert(i));
        delete p7;
        return;
    }
    if (cls == "pki_pkcs12") {
        auto *p12 = static_cast<pki_pkcs12 *>(item);
        addItem(p12->getKey());
        addItem(p12->getCert());
        for (int i = 0; i < p12->numCa(); i++)
            addItem(p12->getCaCert(i));
        delete p12;
        return;
    }
    if (cls == "pki_multi") {
        std::unique_ptr<pki_multi> multi(static_cast<pki_multi *>(item));
        for (std::unique_ptr<pki_base> &one : multi->takeItems())
            addItem(one.release());
        const QString leftOut = multi->getLeftOut();
        if (!leftOut.isEmpty())
            MessageBox::warning(this, leftOut);
        return;
    }
    unknownKind(cls);
    delete item;
}

int ImportMulti::entries() const
{
    return itemList->getRootItem()->childCount();
}

QList<pki_base *> ImportMulti::pendingItems() const
{
    QList<pki_base *> items;
    const pki_base *root = itemList->getRootItem();
    for (int i = 0; i < root->childCount(); i++)
        items << root->child(i);
    return items;
}

db_base *ImportMulti::targetFor(const QString &cls) const
{
    if (!lists)
        return nullptr;
    if (cls == "pki_x509")
        return lists->certDb;
    if (cls == "pki_key")
        return lists->keyDb;
    if (cls == "pki_x509req")
        return lists->reqDb;
    if (cls == "pki_crl")
        return lists->crlDb;
    if (cls == "pki_temp")
        return lists->tempDb;
    return nullptr;
}

bool ImportMulti::databaseReady(const QString &cls) const
{
    return lists && lists->isOpen() && targetFor(cls);
}

QList<db_base *> ImportMulti::openLists() const
{
    return lists ? DbListsFactory::listsOf(*lists) : QList<db_base *>();
}

QList<pki_base *> ImportMulti::commitBatch(std::optional<db_base::importBatch> *batch)
{
    if (!batch->has_value())
        return {};
    QList<pki_base *> back;
    try {
        (*batch)->commit();
    } catch (const errorEx &e) {
        back = (*batch)->takenBack();
        // It names what the batch did not store.
        ShellBridge::error(e);
    }
    batch->reset();
    return back;
}

bool ImportMulti::importItem(pki_base *item, bool *askedToOpen, bool detached,
                             std::optional<db_base::importBatch> *batch)
{
    const QString cls = item->getClassName();
    if (!isStoredKind(cls)) {
        if (!detached)
            itemList->takeFromTree(item);
        unknownKind(cls);
        delete item;
        return true;
    }
    if (!databaseReady(cls) && !*askedToOpen) {
        *askedToOpen = true;
        if (openDatabase)
            openDatabase();
    }
    if (!databaseReady(cls))
        return false;
    if (batch && !batch->has_value())
        batch->emplace(openLists());

    // Every imported private key ends up under the database password. A
    // cancelled or failed prompt leaves the key as it was, still pending.
    if (cls == "pki_key")
        static_cast<pki_key *>(item)->setPassMode(passDatabase);

    db_base *target = targetFor(cls);
    if (!detached)
        itemList->takeFromTree(item);
    try {
        // A refused duplicate is deleted by the list itself; the report
        // names it as the operator saw it here.
        const DuplicateReport::Offered offered(item);
        target->importPKI(item);
    } catch (...) {
        // The list did not take the item: it is pending again.
        itemList->attachPKI(item);
        throw;
    }
    return true;
}

void ImportMulti::importIndex(const QModelIndex &index)
{
    if (!index.isValid())
        return;
    pki_base *item = itemList->itemOf(index);
    if (!item || item == itemList->getRootItem())
        return;
    bool asked = false;
    importItem(item, &asked, false, nullptr);
}

QList<pki_base *> ImportMulti::selectedItems() const
{
    QList<pki_base *> items;
    if (!listView->selectionModel())
        return items;
    for (const QModelIndex &idx : listView->selectionModel()->selectedIndexes()) {
        if (idx.column() != 0)
            continue;
        pki_base *item = itemList->itemOf(idx);
        if (item && item != itemList->getRootItem() && !items.contains(item))
            items << item;
    }
    return items;
}

// Each pending item is tried exactly once, so an item that fails (or has
// no database to go to) cannot hold the loop. The dialog closes only when
// nothing is left: items that could not go anywhere stay in view.
void ImportMulti::on_butOk_clicked()
{
    const QList<pki_base *> all = static_cast<PendingList *>(itemList)->takeAll();
    QSet<pki_base *> left;
    bool asked = false;
    std::optional<db_base::importBatch> batch;
    importClock.start();
    int done = 0;
    DuplicateReport duplicates;
    int errorRun = 0;
    bool stopped = false;
    for (pki_base *item : all) {
        importProgress(done++, int(all.size()));
        if (stopped) {
            left << item;
            continue;
        }
        if (const std::optional<bool> placed = tryImport(item, &asked, true, &batch)) {
            if (!*placed)
                left << item;
            errorRun = 0;
            continue;
        }
        // importItem put it back already.
        itemList->takeFromTree(item);
        left << item;
        stopped = offerToStop(&errorRun);
    }
    for (pki_base *item : commitBatch(&batch))
        left << item;
    endProgress();
    duplicates.show();
    // In the order they came; the pointers of items a list deleted (refused
    // duplicates) are only compared, never followed.
    for (pki_base *item : all)
        if (left.contains(item))
            itemList->attachPKI(item);
    if (entries() == 0)
        accept();
}

void ImportMulti::on_butImport_clicked()
{
    bool asked = false;
    std::optional<db_base::importBatch> batch;
    const QList<pki_base *> chosen = selectedItems();
    importClock.start();
    int done = 0;
    DuplicateReport duplicates;
    int errorRun = 0;
    for (pki_base *item : chosen) {
        importProgress(done++, int(chosen.size()));
        if (tryImport(item, &asked, false, &batch)) {
            errorRun = 0;
            continue;
        }
        if (offerToStop(&errorRun))
            break;
    }
    for (pki_base *item : commitBatch(&batch))
        itemList->attachPKI(item);
    endProgress();
    duplicates.show();
}

std::optional<bool> ImportMulti::tryImport(pki_base *item, bool *askedToOpen, bool detached,
                                           std::optional<db_base::importBatch> *batch)
{
    const QString name = item->getIntName();
    try {
        return importItem(item, askedToOpen, detached, batch);
    } catch (const errorEx &e) {
        ShellBridge::error(e);
    } catch (const std::exception &e) {
        ShellBridge::error(errorEx(QString::fromUtf8("导入出错：'") + name + "'",
                                   QString::fromLocal8Bit(e.what())));
    }
    return std::nullopt;
}

bool ImportMulti::offerToStop(int *errorRun)
{
    if (++*errorRun < ERROR_RUN)
        return false;
    const int answer = MessageBox::ask(
        this, QMessageBox::Question,
        QString::fromUtf8("已连续%1个项目导入出错。\n停止导入？未导入的项目留在列表中。").arg(*errorRun),
        QStringList{ QString::fromUtf8("停止(&S)"), QString::fromUtf8("继续(&G)") }, QString(), 0);
    // Going on asks again after the next run.
    *errorRun = 0;
    return answer == 0;
}

void ImportMulti::on_butRemove_clicked()
{
    for (pki_base *item : selectedItems()) {
        itemList->takeFromTree(item);
        delete item;
    }
}

void ImportMulti::on_butDetails_clicked()
{
    const QList<pki_base *> items = selectedItems();
    if (items.isEmpty())
        return;
    pki_base *item = items.first();
    const QString cls = item->getClassName();
    if (cls == "pki_temp") {
        MessageBox::warning(this, QString::fromUtf8("此项无法显示明细：") + cls);
        return;
    }
    if (!isStoredKind(cls)) {
        unknownKind(cls);
        return;
    }
    try {
        std::unique_ptr<QDialog> dlg;
        if (cls == "pki_x509") {
            auto *d = new CertDetail(mainwin);
            dlg.reset(d);
            d->setCert(static_cast<pki_x509 *>(item));
        } else if (cls == "pki_key") {
            auto *d = new KeyDetail(mainwin);
            dlg.reset(d);
            d->setKey(static_cast<pki_key *>(item));
        } else if (cls == "pki_x509req") {
            auto *d = new ReqDetail(mainwin);
            dlg.reset(d);
            d->setReq(static_cast<pki_x509req *>(item));
        } else {
            auto *d = new CrlDetail(mainwin);
            dlg.reset(d);
            d->setCrl(static_cast<pki_crl *>(item));
        }
        dlg->exec();
    } catch (const errorEx &e) {
        MessageBox::warning(this, QString::fromUtf8("错误") + cls + e.getString());
    }
}

void ImportMulti::execute(bool force)
{
    if (entries() == 0)
        return;
    if (entries() == 1 && !force) {
        on_butOk_clicked();
        // Shown only when the item could not go in, so it is not lost
        // without the operator seeing it.
        if (entries() == 0)
            return;
    }
    exec();
}

void ImportMulti::importProgress(int done, int total)
{
    // Most imports end before anyone would look for a sign of work.
    const qint64 now = importClock.elapsed();
    if (now < 1000 || now - lastPaint < 250)
        return;
    lastPaint = now;
    if (!progress) {
        progress = std::make_unique<QProgressDialog>(this);
        progress->setWindowTitle(windowTitle());
        progress->setLabelText(QString::fromUtf8("正在导入……"));
        // Stopping half-way would leave half a batch: there is nothing to
        // cancel.
        progress->setCancelButton(nullptr);
        progress->setMinimumDuration(0);
        progress->setRange(0, total);
        progress->show();
    }
    progress->setValue(done);
    // The window paints and the timers run; what the operator clicks
    // meanwhile waits for the import to end.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void ImportMulti::endProgress()
{
    progress.reset();
    lastPaint = 0;
}
