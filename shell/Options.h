#ifndef ROZI_OPTIONS_H
#define ROZI_OPTIONS_H

#include <QDialog>
#include <QList>
#include <QString>
#include <QStringList>

#include "ui_Options.h"

// The options of the open database: the mandatory subject entries, the
// default digest and the string types of name entries. The dialog only
// shows and edits them; the main window stores and applies them.
class Options : public QDialog, public Ui::Options
{
    Q_OBJECT

public:
    // dnNids: the entry types offered; mandatory: the stored short names,
    // joined by ",".
    Options(const QList<int> &dnNids, const QString &mandatory, QWidget *parent = nullptr);

public slots:
    void on_extDNadd_clicked();
    void on_extDNdel_clicked();
    QString getDnString() const;
    void setStringOpt(const QString &key);
    QString getStringOpt() const;

private:
    QStringList stringKeys;
};

#endif
