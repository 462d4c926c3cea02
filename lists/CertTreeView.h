#ifndef ROZI_CERTTREEVIEW_H
#define ROZI_CERTTREEVIEW_H

#include "RezTreeView.h"

// The certificate tab's view: its proxy sorts serial numbers by value.
class CertTreeView : public RezTreeView
{
    Q_OBJECT

public:
    explicit CertTreeView(QWidget *parent = nullptr);
    ~CertTreeView() override;
};

#endif
