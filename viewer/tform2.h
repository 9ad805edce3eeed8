#pragma once

#include <QDialog>

namespace tolvane::viewer {

// The viewer window: shows the output file and, in template mode, the template.
class TForm2 : public QDialog
{
    Q_OBJECT

public:
    explicit TForm2(QWidget *parent = nullptr);
};

} // namespace tolvane::viewer
