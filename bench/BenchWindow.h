#ifndef ROZI_BENCHWINDOW_H
#define ROZI_BENCHWINDOW_H

#include <QMainWindow>
#include <QString>

#include "dbLists.h"

class QTabWidget;
class RezTreeView;

// The window as the program has it, for the benchmarks that measure the
// lists with their views: a tab per list, the certificate tab in front, the
// window on screen, each list of the database opened for work shown through
// its view and that view's sort proxy.
class BenchWindow
{
public:
    enum { KEYS, REQUESTS, CERTIFICATES, TEMPLATES, CRLS, VIEWS };

    explicit BenchWindow(const QString &db);
    ~BenchWindow();
    BenchWindow(const BenchWindow &) = delete;
    BenchWindow &operator=(const BenchWindow &) = delete;

    // The top-level rows the certificate view shows.
    int shownCertRows() const;

    QMainWindow mainwin;
    QTabWidget *tabs;
    RezTreeView *views[VIEWS];
    DbLists lists;
};

#endif
