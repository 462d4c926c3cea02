#ifndef ROZI_UNDELETE_H
#define ROZI_UNDELETE_H

#include <QString>

class QMainWindow;
struct DbLists;

// Offers the items whose records were deleted since the last compaction
// for import again, through the import collector. A record replaced by a
// newer copy (flagged outdated as well) is not offered, nor are settings.
// Only what is not there is offered: a record whose item is held again
// (imported anew, or restored before) or that is already offered once
// would come back as a second copy under a new name. What is restored
// keeps its record's name unless a live item of its kind took that name
// meanwhile.
class Undelete
{
public:
    Undelete(QMainWindow *mainwin, DbLists *lists, const QString &dbFile);

    // Reads the deleted records, says when there are none, and shows the
    // collector with what there is. Every failure is shown; a record that
    // cannot be read is passed over.
    void run();

private:
    QMainWindow *mainwin;
    DbLists *lists;
    QString dbFile;
};

#endif
