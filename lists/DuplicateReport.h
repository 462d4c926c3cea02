#ifndef ROZI_DUPLICATEREPORT_H
#define ROZI_DUPLICATEREPORT_H

#include <QString>
#include <QStringList>

class QWidget;

// How a list tells that it refused an item it already holds. Alone, each
// refusal is the list's own message box. While a DuplicateReport lives
// (one import click), the refusals are only counted and named, and the
// report shows them in one box when it ends: a file that holds one
// certificate thousands of times gives one message, not thousands.
class DuplicateReport
{
public:
    DuplicateReport();
    // Shows the report (show()) unless it was shown already.
    ~DuplicateReport();
    DuplicateReport(const DuplicateReport &) = delete;
    DuplicateReport &operator=(const DuplicateReport &) = delete;

    // Called by the lists for every refused duplicate: text is the list's
    // own message, name the item held.
    static void refused(QWidget *parent, const QString &text, const QString &name);

    int count() const { return texts.size(); }
    // One refusal: the list's own message. Several: their number and the
    // first names. Empty when there was none.
    QString text() const;
    // Shows text() in one information box, once; nothing for no refusal.
    void show();

    // Names listed in the report; the rest are counted only.
    static constexpr int NAMES_SHOWN = 10;

private:
    DuplicateReport *outer;
    QStringList texts;
    QStringList names;
    QWidget *parent = nullptr;
    bool shown = false;
};

#endif
