/*
 * A db_base over testItem records whose overridden hooks log their calls instead of doing UI work.
 * store appends the current item's name and throws for any name in failStore. showPki logs the
 * shown names. popupMenu logs the index and the current index, then runs onPopup. The constructor
 * reads the records at once unless read is false.
 */
#ifndef ROZI_TEST_TESTLIST_H
#define ROZI_TEST_TESTLIST_H

#include <QList>
#include <QPersistentModelIndex>
#include <QStringList>

#include "db_base.h"
#include "errorEx.h"
#include <functional>

#include "testItem.h"

class QMainWindow;

// A concrete list over testItem records; it records what its overridable
// slots were asked to do.
class testList : public db_base
{
public:
    testList(const QString &file, QMainWindow *mw = nullptr, bool read = true) : db_base(file, mw)
    {
        rootItem->setIntName("[test root]");
        headers << "名称" << "内容" << "序列号" << "甲" << "乙";
        deleteText = "删除测试项";
        dumpDir = "tests";
        // With read false, nothing is read here, so a test can call setFile before reading.
        if (read)
            readPKIs();
    }

    pki_base *createPKI() override { return new testItem(); }
    void store() override
    {
        const QString name = itemOf(currentIdx)->getIntName();
        stored << name;
        // The name is logged before the throw, so failed stores appear in stored too.
        if (failStore.contains(name))
            throw errorEx("store failed: " + name);
    }
    void showPki(pki_base *item) override { shown << item->getIntName(); }
    void popupMenu(QContextMenuEvent *, const QModelIndex &index) override
    {
        popups << index;
        // Logged with the index so a test can check which row was current when the menu opened.
        popupCurrent << currentIdx;
        if (onPopup)
            onPopup();
    }

    using db_base::addPKIs;
    void setFile(const QString &f) { dbFile = f; }

    QStringList stored;
    QStringList shown;
    QStringList failStore;
    QList<QPersistentModelIndex> popups;
    QList<QModelIndex> popupCurrent;
    // What a menu action does when chosen; it may throw.
    std::function<void()> onPopup;
};

#endif
