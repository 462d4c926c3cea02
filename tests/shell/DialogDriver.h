#ifndef ROZI_TEST_DIALOGDRIVER_H
#define ROZI_TEST_DIALOGDRIVER_H

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QLineEdit>
#include <QList>
#include <QPushButton>
#include <QTimer>

#include <functional>

// Answers the modal dialogs of a test in order: each dialog that comes up
// gets the next step, which must close it. A dialog beyond the steps is
// rejected and counted, so a test sees every prompt it did not expect.
class DialogDriver : public QObject
{
public:
    using Step = std::function<void(QDialog *)>;

    explicit DialogDriver(QList<Step> s) : steps(std::move(s))
    {
        connect(&timer, &QTimer::timeout, this, [this] { poll(); });
        timer.start(5);
    }
    bool done() const { return steps.isEmpty() && extra == 0; }
    int unexpected() const { return extra; }
    QStringList titles;

    // Types the texts into the named line edits, then accepts.
    static Step type(const QList<QPair<const char *, QString>> &fields)
    {
        return [fields](QDialog *dlg) {
            for (const auto &f : fields) {
                if (QLineEdit *e = dlg->findChild<QLineEdit *>(f.first))
                    e->setText(f.second);
            }
            dlg->accept();
        };
    }
    static Step password(const QString &pass) { return type({ { "pass", pass } }); }
    static Step newPassword(const QString &a, const QString &b)
    {
        return type({ { "passA", a }, { "passB", b } });
    }
    static Step newPassword(const QString &a) { return newPassword(a, a); }
    static Step cancel()
    {
        return [](QDialog *dlg) { dlg->reject(); };
    }
    // Chooses path in a file dialog.
    static Step chooseFile(const QString &path)
    {
        return [path](QDialog *dlg) {
            QFileDialog *fd = qobject_cast<QFileDialog *>(dlg);
            if (!fd) {
                dlg->reject();
                return;
            }
            fd->selectFile(path);
            dlg->accept(); // QFileDialog::accept, reached through QDialog
        };
    }

private:
    void poll()
    {
        QDialog *dlg = qobject_cast<QDialog *>(QApplication::activeModalWidget());
        if (!dlg || !dlg->isVisible())
            return;
        titles << dlg->windowTitle();
        if (steps.isEmpty()) {
            extra++;
            dlg->reject();
            return;
        }
        Step step = steps.takeFirst();
        step(dlg);
        if (dlg->isVisible())
            dlg->reject();
    }

    QList<Step> steps;
    int extra = 0;
    QTimer timer;
};

#endif
