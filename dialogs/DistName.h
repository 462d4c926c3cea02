#ifndef ROZI_DISTNAME_H
#define ROZI_DISTNAME_H

#include <QWidget>

#include "x509name.h"

class QGridLayout;
class QLineEdit;
class QResizeEvent;

// Read-only display of a distinguished name: one row per entry (caption and
// a copyable value, in stored order) and the whole name in RFC 2253 form.
class DistName : public QWidget
{
    Q_OBJECT

public:
    explicit DistName(QWidget *parent = nullptr);

    // Adds the rows of n and fills the one-line form. Meant to be called once:
    // a second call puts its rows over the first ones.
    void setX509name(const x509name &n);

    QGridLayout *grid;
    QLineEdit *rfc2253Line;

protected:
    void resizeEvent(QResizeEvent *e) override;
};

#endif
