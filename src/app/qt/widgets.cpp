/*
 * Builds a clearable radio row, a painted dot and a label that wraps at any character. In the row,
 * taps and setSelected both end in apply, the one place that changes the selection, the buttons
 * and tells listeners. The label measures and paints with the same wrapping, so the height it
 * gives the layout fits what it draws.
 */
#include "widgets.h"

#include <QHBoxLayout>
#include <QPainter>
#include <climits>

namespace app {

ModeGroup::ModeGroup(const QStringList& options, QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  for (const QString& label : options) {
    auto* b = new QRadioButton(label, this);
    // Exclusivity is ours: Qt's exclusive groups cannot be cleared by a tap.
    b->setAutoExclusive(false);
    // clicked carries the state after the tap, so tapping the selected option gives false and
    // clears. setChecked does not emit clicked, so apply cannot call itself through here.
    connect(b, &QRadioButton::clicked, this, [this, label](bool checked) {
      apply(checked ? label : QString());
    });
    row->addWidget(b);
    buttons_.push_back(b);
  }
  row->addStretch(1);
}

void ModeGroup::setSelected(const QString& label) {
  if (label == selected_) {
    return;
  }
  apply(label);
}

// Buttons are matched by their text, so labels must differ. selected_ and the buttons are updated
// before the signal, so a slot already reads the new state.
void ModeGroup::apply(const QString& label) {
  selected_ = label;
  for (auto* b : buttons_) {
    b->setChecked(b->text() == label && !label.isEmpty());
  }
  emit selectionChanged(label);
}

StatusDot::StatusDot(QWidget* parent) : QWidget(parent) {
  setFixedSize(14, 14);
}

void StatusDot::setColor(const QColor& c) {
  color_ = c;
  update();
}

void StatusDot::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(color_);
  p.drawEllipse(QRectF(rect()));
}

WrapAnywhereLabel::WrapAnywhereLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
  setWordWrap(true);  // tells layouts the height depends on the width
  setTextFormat(Qt::PlainText);
  setAlignment(Qt::AlignLeft | Qt::AlignTop);
  QSizePolicy sp(QSizePolicy::Preferred, QSizePolicy::Preferred);
  sp.setHeightForWidth(true);
  setSizePolicy(sp);
}

int WrapAnywhereLabel::heightForWidth(int width) const {
  const QMargins m = contentsMargins();
  // Kept at 1 or more, as a layout may ask about a width smaller than the margins. The huge height
  // below leaves the text unbounded downwards.
  const int inner = qMax(1, width - m.left() - m.right());
  const QRect r = fontMetrics().boundingRect(QRect(0, 0, inner, INT_MAX / 2),
                                             Qt::AlignLeft | Qt::TextWrapAnywhere, text());
  // Empty text still takes one line, so the layout does not jump when text arrives.
  return qMax(r.height(), fontMetrics().height()) + m.top() + m.bottom();
}

// Text 120 pixels wide asks for 120 plus margins; text 900 wide asks for 400 plus margins and the
// height of its wrapped lines.
QSize WrapAnywhereLabel::sizeHint() const {
  // Prefer a modest width; the layout gives the real one and heightForWidth
  // follows it.
  const int w = qMin(fontMetrics().horizontalAdvance(text()), 400) + contentsMargins().left() +
                contentsMargins().right();
  return {w, heightForWidth(w)};
}

QSize WrapAnywhereLabel::minimumSizeHint() const {
  const QMargins m = contentsMargins();
  return {fontMetrics().averageCharWidth() * 4 + m.left() + m.right(),
          fontMetrics().height() + m.top() + m.bottom()};
}

void WrapAnywhereLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // QLabel's own painting is not called, so the disabled colour has to be chosen here.
  p.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, foregroundRole()));
  // Keep these wrap flags in step with heightForWidth, or lines get cut off.
  p.drawText(contentsRect(), Qt::AlignLeft | Qt::AlignTop | Qt::TextWrapAnywhere, text());
}

}  // namespace app
