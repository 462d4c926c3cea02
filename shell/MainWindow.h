#ifndef ROZI_MAINWINDOW_H
#define ROZI_MAINWINDOW_H

#include <QMainWindow>
#include <QString>

class QDialog;
class QLabel;
class QLineEdit;
class QPixmap;
class errorEx;
class pass_info;

// The main window. For now it offers the shell's class-wide services: the
// password prompts, the one error box and the working directory.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);

    // pem_password_cb form; userdata is the pass_info of the prompt. Both
    // return the password's length (the rest of buf zero-filled, so a zero
    // always follows it), or -1 when the operator cancelled (buf untouched).
    static int askPassword(char *buf, int size, int rwflag, void *userdata);
    static int askNewPassword(char *buf, int size, int rwflag, void *userdata);

    static void showError(const errorEx &err);
    static QString getWorkingDir();
    static void setWorkingDir(const QString &dir);

    // Header picture of the password and key dialogs; null until the
    // pictures are loaded.
    static QPixmap *bigKeyPixmap;

private:
    static void preparePrompt(QDialog *dlg, QLabel *image, QLabel *description, pass_info *p);
    static bool acceptablePassword(const QString &text, int size, pass_info *p);
    static int copyPassword(const QString &text, char *buf, int size, pass_info *p);

    static QString workingDir;
};

#endif
