#ifndef ROZI_ELIDEDLABEL_H
#define ROZI_ELIDEDLABEL_H

#include <QLabel>
#include <QString>

// A one-line label that never asks for more room than it is given: a text
// wider than the label is cut in the middle ("…"), and the whole text is
// its tooltip. A long database path in the status bar would otherwise set
// the window's least width and push it past the screen.
class ElidedLabel : public QLabel
{
    Q_OBJECT

public:
    explicit ElidedLabel(QWidget *parent = nullptr);

    void setFullText(const QString &text);
    QString fullText() const { return full; }

    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void elide();

    QString full;
};

#endif
