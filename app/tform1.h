/*
 * Declares the main form, built from the program's command-line arguments.
 */
#pragma once

#include <QWidget>

namespace tolvane::app {

class TForm1 : public QWidget
{
    Q_OBJECT

public:
    explicit TForm1(const QStringList &arguments, QWidget *parent = nullptr);
};

} // namespace tolvane::app
