#ifndef ROZI_PLACEHOLDERLIST_H
#define ROZI_PLACEHOLDERLIST_H

#include "db_base.h"

// Stands in for a list whose own class is not built yet: it reads and
// shows the records of its kind by name, and deletes them, but says so
// instead of exporting or showing details. The main window replaces it by
// the real list kind by kind.
class PlaceholderList : public db_base
{
    Q_OBJECT

public:
    // kind: the record type shown (KEY_RECORD ... TEMP_RECORD).
    PlaceholderList(int kind, const QString &dbFile, QMainWindow *mainwin, DbLists *lists);

    pki_base *createPKI() override;
    int getKind() const { return kind; }

public slots:
    void store() override;
    void showPki(pki_base *item) override;

private:
    int kind;
};

#endif
