/*
 * Builds a frameless, fixed-size window in which one view covers everything and two small painted
 * controls lie above it as its siblings. The window filters the view's events: a left press that
 * reaches the view starts a move, carried out by the window system if it accepts, otherwise by
 * following the pointer until a release. Presses on the controls do not pass that filter; each
 * control runs the action it was given.
 */
#include "launcher/launcher_window.h"

#include <QIcon>
#include <QMouseEvent>
#include <QPainter>
#include <QWindow>
#include <functional>

#include "ui/launcher_view.h"
#include "ui/palette.h"

namespace zv {

namespace {

// A small round control of the title strip, drawn in the window's own ink.
class TitleControl : public QWidget {
 public:
  enum class Kind { minimise, close };
  TitleControl(Kind kind, std::function<void()> action, QWidget* parent)
      : QWidget(parent), kind_(kind), action_(std::move(action)) {
    setAttribute(Qt::WA_NoSystemBackground);
    // Clicking a control leaves the keyboard focus where it was, in the view.
    setFocusPolicy(Qt::NoFocus);
    setFixedSize(24, 24);
    setToolTip(kind == Kind::close ? QStringLiteral("Закрыть") : QStringLiteral("Свернуть"));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (hover_) {
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(255, 255, 255, 36));
      p.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
    }
    QPen pen(ui::faded(ui::ink(), hover_ ? 0.95 : 0.55), 1.4, Qt::SolidLine, Qt::RoundCap);
    p.setPen(pen);
    // The floating-point centre of the 24 px square is exactly (12, 12), so the cross spans 7.5 to
    // 16.5; the integer centre would be rounded down to 11.
    const QPointF c = QRectF(rect()).center();
    if (kind_ == Kind::close) {
      p.drawLine(c + QPointF(-4.5, -4.5), c + QPointF(4.5, 4.5));
      p.drawLine(c + QPointF(-4.5, 4.5), c + QPointF(4.5, -4.5));
    } else {
      p.drawLine(c + QPointF(-5, 0), c + QPointF(5, 0));
    }
  }
  void enterEvent(QEnterEvent*) override { setHover(true); }
  void leaveEvent(QEvent*) override { setHover(false); }
  // A press of another button clears the flag, so only a left press can lead to a click.
  void mousePressEvent(QMouseEvent* e) override { pressed_ = e->button() == Qt::LeftButton; }
  void mouseReleaseEvent(QMouseEvent* e) override {
    // The release must also fall inside the control: sliding off before letting go cancels the
    // click.
    const bool click = pressed_ && rect().contains(e->position().toPoint());
    pressed_ = false;
    if (click && action_) action_();
  }

 private:
  void setHover(bool h) {
    hover_ = h;
    update();
  }
  Kind kind_;
  std::function<void()> action_;
  bool hover_ = false, pressed_ = false;
};

}  // namespace

LauncherWindow::LauncherWindow(std::shared_ptr<Model> model, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint) {
  setWindowTitle(QStringLiteral("Короче, мирвенга"));
  QIcon icon;
  for (int size : {16, 32, 48, 64, 128, 256, 512}) icon.addFile(QStringLiteral(":/icons/%1.png").arg(size));
  setWindowIcon(icon);
  setFixedSize(width, height);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, ui::night());
  setPalette(pal);
  setAutoFillBackground(true);

  view_ = new ui::LauncherView(std::move(model), ui::LauncherView::defaultArtwork, this);
  view_->setGeometry(0, 0, width, height);
  view_->installEventFilter(this);

  close_ = new TitleControl(TitleControl::Kind::close, [this] { close(); }, this);
  minimise_ = new TitleControl(TitleControl::Kind::minimise, [this] { showMinimized(); }, this);
  // Centred on the header's line, at the right end of the strip.
  close_->move(width - 14 - 24, 19 - 12);
  // x is 960 - 14 - 24 - 6 - 24 = 892, which leaves 6 px before the close control at 922.
  minimise_->move(width - 14 - 24 - 6 - 24, 19 - 12);
  close_->raise();
  minimise_->raise();
  view_->setFocus();
}

bool LauncherWindow::eventFilter(QObject* watched, QEvent* e) {
  // Presses that no control took reach the view itself: they move the window.
  if (watched != view_) return QWidget::eventFilter(watched, e);
  switch (e->type()) {
    case QEvent::MouseButtonPress: {
      auto* me = static_cast<QMouseEvent*>(e);
      if (me->button() != Qt::LeftButton) break;
      // Once the system takes over the move, dragging_ stays false and the cases below let later
      // events through.
      if (QWindow* w = windowHandle(); w && w->startSystemMove()) return true;
      dragging_ = true;  // no system move on this platform: follow the pointer
      // Keeps the grabbed point under the pointer: a press at (500, 300) with the corner at (400,
      // 250) stores (100, 50), so a pointer at (520, 310) puts the corner at (420, 260).
      dragOffset_ = me->globalPosition().toPoint() - frameGeometry().topLeft();
      return true;
    }
    case QEvent::MouseMove:
      if (dragging_) {
        move(static_cast<QMouseEvent*>(e)->globalPosition().toPoint() - dragOffset_);
        return true;
      }
      break;
    case QEvent::MouseButtonRelease:
      if (dragging_) {
        dragging_ = false;
        return true;
      }
      break;
    default:
      break;
  }
  return QWidget::eventFilter(watched, e);
}

}  // namespace zv
