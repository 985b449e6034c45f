// The one window: frameless, fixed 960 x 560, the launcher view filling it
// up to the top edge, its own minimise and close controls in the title strip,
// moved by dragging its background.
#pragma once

#include <QPoint>
#include <QWidget>
#include <memory>

#include "app/model.h"

namespace zv::ui {
class LauncherView;
}

namespace zv {

class LauncherWindow : public QWidget {
  Q_OBJECT
 public:
  static constexpr int width = 960, height = 560;

  explicit LauncherWindow(std::shared_ptr<Model> model, QWidget* parent = nullptr);
  ui::LauncherView* view() const { return view_; }
  QWidget* minimiseControl() const { return minimise_; }
  QWidget* closeControl() const { return close_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  ui::LauncherView* view_;
  QWidget* minimise_;
  QWidget* close_;
  bool dragging_ = false;
  QPoint dragOffset_;
};

}  // namespace zv
