#pragma once

#include <QSpinBox>

namespace tolvane::app {

// The interval field. It lets a number outside its range, or a lone sign, be typed
// (the window reads such text as the user sees it) and brings it into the range
// when the field is left.
class IntervalSpinBox : public QSpinBox
{
public:
    using QSpinBox::QSpinBox;

    // The typed text as a number: an empty field, a lone sign or anything else that
    // is not a number reads as 0.
    int typedValue() const;

protected:
    QValidator::State validate(QString &input, int &pos) const override;
    void fixup(QString &input) const override;
};

} // namespace tolvane::app
