#ifndef ROZI_DUPLICATEREPORT_H
#define ROZI_DUPLICATEREPORT_H

#include <QString>
#include <QStringList>

#include <vector>

class QWidget;
class pki_base;

// How a list tells that it refused an item it already holds. Alone, each
// refusal is the list's own message box. While a DuplicateReport lives
// (one import click), the refusals are only collected, and the report
// shows them in one box when it ends: a file that holds one certificate
// thousands of times gives one message, not thousands.
class DuplicateReport
{
public:
    DuplicateReport();
    // Shows the report (show()) unless it was shown already.
    ~DuplicateReport();
    DuplicateReport(const DuplicateReport &) = delete;
    DuplicateReport &operator=(const DuplicateReport &) = delete;

    // While one lives, the item offered to a list is the one a refusal
    // leaves out: the report names it (kind and name, as the operator saw
    // it pending) beside the item held, which may be named otherwise.
    class Offered
    {
    public:
        explicit Offered(const pki_base *item);
        ~Offered();
        Offered(const Offered &) = delete;
        Offered &operator=(const Offered &) = delete;

    private:
        const Offered *outer;
        QString kind;
        QString name;
        friend class DuplicateReport;
    };

    // Called by the lists for every refused duplicate: text is the list's
    // own message, name the item held.
    static void refused(QWidget *parent, const QString &text, const QString &name);

    int count() const { return int(refusals.size()); }
    // One refusal: the list's own message. Several: their number, and each
    // item left out with the one held (the same item left out again is
    // counted on its line). Empty when there was none.
    QString text() const;
    // Shows text() in one information box, once; nothing for no refusal.
    void show();

    // Lines listed in the report; the rest are counted only.
    static constexpr int NAMES_SHOWN = 10;

private:
    struct Refusal {
        QString text;
        QString kind;
        QString name;
        QString held;
    };
    DuplicateReport *outer;
    std::vector<Refusal> refusals;
    QWidget *parent = nullptr;
    bool shown = false;
};

#endif
