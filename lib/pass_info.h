#ifndef ROZI_PASS_INFO_H
#define ROZI_PASS_INFO_H

#include <QObject>
#include <QString>

class QWidget;

// Context of one password prompt: the user data the item layer hands to
// the password callbacks for the duration of one library call.
class pass_info : public QObject
{
    Q_OBJECT

public:
    pass_info(const QString &title, const QString &description, QWidget *widget = nullptr);

    QString getTitle() const { return title; }
    QString getDescription() const { return description; }
    QWidget *getWidget() const { return widget; }
    void setTitle(const QString &t) { title = t; }
    void setDescription(const QString &d) { description = d; }
    void setWidget(QWidget *w) { widget = w; }

private:
    QString title;
    QString description;
    QWidget *widget;
};

// Passwords are handled in buffers of this size, so at most 39 bytes long;
// PKCS#12 passwords in buffers of 30.
enum { MAX_PASS_LENGTH = 40, MAX_P12_PASS_LENGTH = 30 };

#endif
