// A clickable text label styled as a web link: muted at rest, amber and
// underlined under the pointer. The caller supplies what a click does.
#pragma once

#include <QPixmap>
#include <QString>
#include <QWidget>
#include <functional>

namespace zv::ui {

class LinkText : public QWidget {
  Q_OBJECT
 public:
  static constexpr double fontSize = 13;

  LinkText(QString text, std::function<void()> action, QWidget* parent = nullptr);

  const QString& text() const { return text_; }
  bool hovered() const { return hover_; }
  QColor colour() const;  // the text's current colour
  QFont textFont() const;  // the current face, underlined while hovered
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void hideEvent(QHideEvent* e) override;

 private:
  void setHover(bool h);

  QString text_;
  std::function<void()> action_;
  bool hover_ = false;
  bool pressed_ = false;
  QPixmap drawn_;  // the label as last drawn, for its hover state and pixel ratio
  bool drawnHover_ = false;
  double drawnDpr_ = 0;
};

}  // namespace zv::ui
