#ifndef ROZI_VALIDITYRANGE_H
#define ROZI_VALIDITYRANGE_H

class QWidget;
class Validity;

// Fills from and to with a validity of count units starting now (unit 0
// days, 1 months of 30 days, 2 years of 365 days; any other index days).
// With midnight the range covers whole days: from at 00:00:00, to at
// 23:59:59 of its last day. A range ending outside the years 1 to 9999 is
// refused with a warning on parent and both editors keep their values.
void applyValidityRange(QWidget *parent, int count, int unit, bool midnight,
                        Validity *from, Validity *to);

#endif
