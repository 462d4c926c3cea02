#ifndef ROZI_CLICKLABEL_H
#define ROZI_CLICKLABEL_H

#include <QColor>
#include <QLabel>
#include <QString>

class QMouseEvent;

// A framed label naming a linked item; a double click reports its text so
// the dialog's owner can open that item.
class ClickLabel : public QLabel
{
    Q_OBJECT

public:
    explicit ClickLabel(QWidget *parent = nullptr);

    void setRedText();
    void setGreenText();
    void clearToolTip();

    // Text colour of w in the active and inactive groups; the disabled look
    // stays the style's.
    static void setTextColor(QWidget *w, const QColor &c);

signals:
    void doubleClicked(QString text);

protected:
    void mouseDoubleClickEvent(QMouseEvent *e) override;
};

#endif
