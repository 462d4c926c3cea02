#ifndef ROZI_MODALDRIVER_H
#define ROZI_MODALDRIVER_H

#include <QString>
#include <QStringList>

#include <functional>

class QFileDialog;
class QMenu;
class QWidget;

// Helpers for tests that run modal dialogs and menus of the lists.
namespace ModalDriver {

// Calls f with the next modal widget as soon as one shows; a failed check
// inside f leaves the widget open, so it is closed behind f.
void whenModal(const std::function<void(QWidget *)> &f);
// Calls f with the next popup menu as soon as one shows.
void whenPopup(const std::function<void(QMenu *)> &f);

// The entries of a menu as the operator reads them, separators left out;
// an entry of a submenu reads "submenu/entry". With disabledOnly, only the
// entries that cannot be chosen: a disabled entry, or any entry of a
// disabled submenu (the submenu itself included).
QStringList menuEntries(QMenu *menu, bool disabledOnly = false);
// Chooses the entry at path ("submenu/entry") as a click does: the menus
// close, then the entry's action triggers while the menu's exec() still
// runs. False (nothing triggered) when no such entry can be chosen.
bool chooseEntry(QMenu *menu, const QString &path);
// Chooses file (or directory) in an open file dialog as typing its name
// does, and accepts the dialog; a dialog still reading its directory may
// refuse the first tries, so it tries again for a while.
void chooseFile(QFileDialog *dialog, const QString &file);

} // namespace ModalDriver

#endif
