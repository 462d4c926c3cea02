#ifndef ROZI_CAPROPERTIES_H
#define ROZI_CAPROPERTIES_H

#include <QDialog>
#include <QString>
#include <QStringList>

#include "ui_CaProperties.h"

// What a CA keeps for the certificates and lists it issues: the next
// serial (hexadecimal, as typed), the days a revocation list runs and the
// default template. The opener fills it, runs it and, after acceptance,
// checks and applies the values; the dialog changes nothing.
class CaProperties : public QDialog
{
    Q_OBJECT

public:
    explicit CaProperties(QWidget *parent);

    void setCertName(const QString &name);
    void setSerial(const QString &hex);
    QString serial() const;
    void setDays(int days);
    int days() const;
    // The templates offered; current is chosen when it is among them,
    // none otherwise.
    void setTemplates(const QStringList &names, const QString &current);
    QString templateName() const;
    // After a refused serial: the field takes the focus, its text selected
    // for typing anew.
    void retypeSerial();

private:
    Ui::CaProperties form;
};

#endif
