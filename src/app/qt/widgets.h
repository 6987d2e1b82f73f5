#pragma once
// Small widgets the main window needs and Qt does not offer as such.
// All of them are UI-thread only, owned by their Qt parent.

#include <QColor>
#include <QLabel>
#include <QRadioButton>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <vector>

namespace app {

// A horizontal radio group that does not require a selection: tapping the
// selected option clears it. selectionChanged carries the new label, or ""
// when cleared. Selecting from code the option already selected is silent.
class ModeGroup : public QWidget {
  Q_OBJECT
 public:
  explicit ModeGroup(const QStringList& options, QWidget* parent = nullptr);

  QString selected() const { return selected_; }
  // Selects `label` (or clears with ""); emits selectionChanged only when the
  // selection actually changes.
  void setSelected(const QString& label);
  // The option buttons, for tests and accessibility.
  const std::vector<QRadioButton*>& buttons() const { return buttons_; }

 signals:
  void selectionChanged(const QString& label);

 private:
  void apply(const QString& label);

  std::vector<QRadioButton*> buttons_;
  QString selected_;
};

// A filled circle without outline.
class StatusDot : public QWidget {
  Q_OBJECT
 public:
  explicit StatusDot(QWidget* parent = nullptr);
  QColor color() const { return color_; }
  void setColor(const QColor& c);
  QSize sizeHint() const override { return {14, 14}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QColor color_;
};

// A label that breaks lines at any character, not only at spaces, so a long
// address wraps inside itself. text() stays the plain text given.
class WrapAnywhereLabel : public QLabel {
  Q_OBJECT
 public:
  explicit WrapAnywhereLabel(const QString& text = {}, QWidget* parent = nullptr);
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
};

}  // namespace app
