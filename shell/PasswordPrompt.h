#ifndef ROZI_PASSWORDPROMPT_H
#define ROZI_PASSWORDPROMPT_H

class QDialog;
class QLabel;
class QString;
class QWidget;
class pass_info;

// The two password dialogs of the program: one that asks for a password to
// read something with, and one that asks for a new password twice. Both
// refuse, and ask again, a password that would not reach the library
// exactly as typed.
class PasswordPrompt
{
public:
    // pem_password_cb form; userdata is the pass_info of the prompt. Both
    // return the password's length (the rest of buf zero-filled, so a zero
    // always follows it), or -1 when the operator cancelled (buf untouched).
    static int askPassword(char *buf, int size, int rwflag, void *userdata);
    static int askNewPassword(char *buf, int size, int rwflag, void *userdata);

private:
    static QWidget *promptParent(const pass_info *p);
    static void preparePrompt(QDialog *dlg, QLabel *image, QLabel *description, pass_info *p);
    static bool acceptablePassword(const QString &text, int size, pass_info *p);
    static int copyPassword(const QString &text, char *buf, int size, pass_info *p);
};

#endif
