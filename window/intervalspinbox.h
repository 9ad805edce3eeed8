#pragma once

#include <QSpinBox>

namespace tolvane::app {

// The interval field. It lets a number outside its range, or a lone sign, be typed
// (the window reads such text as the user sees it) and brings it into the range
// when the field is left.
class IntervalSpinBox : public QSpinBox
{
    Q_OBJECT

public:
    explicit IntervalSpinBox(QWidget *parent = nullptr);

    // The typed text as a number: an empty field, a lone sign or anything else that
    // is not a number reads as 0.
    int typedValue() const;

    // How far one press of an arrow moves the value. (Changing QSpinBox's own step
    // rewrites the text from the last valid value, which would undo what is typed.)
    int arrowStep() const { return m_arrowStep; }
    void setArrowStep(int step) { m_arrowStep = step; }

    void stepBy(int steps) override;

signals:
    // Every change of the text shown, typed or set, whether or not it is a value yet.
    // (QSpinBox::textChanged misses typed text that is no value, and the editor's own
    // signal misses text the spin box sets.)
    void shownTextChanged(const QString &text);

protected:
    QValidator::State validate(QString &input, int &pos) const override;
    void fixup(QString &input) const override;

private:
    void followText();

    int m_arrowStep = 1;
    QString m_shownText;
};

} // namespace tolvane::app
