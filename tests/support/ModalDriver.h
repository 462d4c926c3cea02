#ifndef ROZI_MODALDRIVER_H
#define ROZI_MODALDRIVER_H

#include <QString>

#include <functional>

class QMenu;
class QWidget;

// Helpers for tests that run modal dialogs and menus of the lists.
namespace ModalDriver {

// Calls f with the next modal widget as soon as one shows; a failed check
// inside f leaves the widget open, so it is closed behind f.
void whenModal(const std::function<void(QWidget *)> &f);
// Calls f with the next popup menu as soon as one shows.
void whenPopup(const std::function<void(QMenu *)> &f);
// Makes pw the database password, with its digest, as an opened database has.
void setDatabasePassword(const QString &pw);

} // namespace ModalDriver

#endif
