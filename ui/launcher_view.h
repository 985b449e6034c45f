// The root view of the launcher window: artwork under darkening shades and a
// warm glow, the snow, the header, the heading, the status block with its
// progress line and links, and the play button.
#pragma once

#include <QImage>
#include <QPixmap>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <memory>

#include "app/model.h"
#include "ui/model_watch.h"

namespace zv::ui {

class LinkText;
class PlayButton;
class ProgressLine;
class Snow;

class LauncherView : public QWidget {
  Q_OBJECT
 public:
  static constexpr double viewWidth = 960, minHeight = 560;
  static constexpr double statusLeft = 50, statusWidth = 586, statusHeight = 120;
  static constexpr double linkSpacing = 14;

  // The product's fixed texts.
  static const QString settingText;      // the setting subtitle, in capitals
  static const QString descriptionText;  // two lines, joined by a line break
  static const QString defaultArtwork;   // the compiled-in resource

  // `artwork` is decoded here; a missing or broken image leaves it out.
  explicit LauncherView(std::shared_ptr<Model> model, const QString& artwork = defaultArtwork,
                        QWidget* parent = nullptr);
  ~LauncherView() override;

  bool hasArtwork() const { return !bg_.isNull(); }
  Snow* snow() const { return snow_; }
  ProgressLine* progressLine() const { return progress_; }
  PlayButton* playButton() const { return button_; }
  LinkText* folderLink() const { return folder_; }
  LinkText* checkLink() const { return check_; }
  LinkText* siteLink() const { return site_; }

  // What the status block shows now.
  QString statusLine() const { return statusText_; }
  QStringList detailLines() const { return detailLines_; }
  QRectF versionRect() const { return versionRect_; }  // empty when hidden
  QString versionLine() const { return versionShown_; }  // as drawn, elided to fit the row
  QRectF detailBox() const { return detailBox_; }        // where the detail lines may go
  QRectF statusBlock() const;                          // 586 x 120, view coordinates

  // Opens a folder or a web address; replaceable so tests see what would open.
  std::function<void(const QUrl&)> openUrl;

  // The status line's text: `status`, with the percentage while downloading.
  static QString statusLineFor(UIState state, const QString& status, double progress);
  // `text` broken into lines `width` wide, at most `maxLines`, the last one
  // cut with an ellipsis when the text is longer.
  static QStringList wrapLines(const QString& text, const QFont& font, double width, int maxLines);

 signals:
  // Once, after the first complete paint of the view.
  void firstFramePainted();

 protected:
  bool event(QEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  class Front;
  friend class Front;

  void sync();
  void relayout();
  void paintFront(QPainter& p, const QRect& dirty);
  const QPixmap& backLayer(double dpr);
  const QPixmap& headingLayer(double dpr);
  const QPixmap& statusLayer(double dpr);
  void paintHeading(QPainter& p) const;
  void paintStatus(QPainter& p) const;
  QRect statusBand() const;
  QRect headingBand() const;

  ModelWatch watch_;
  QImage bg_;
  Snow* snow_ = nullptr;
  Front* front_ = nullptr;
  ProgressLine* progress_ = nullptr;
  LinkText* folder_ = nullptr;
  LinkText* check_ = nullptr;
  LinkText* site_ = nullptr;
  PlayButton* button_ = nullptr;

  QString statusText_;
  bool statusFailed_ = false;
  QStringList statusLines_;
  QString detailText_;
  QStringList detailLines_;
  QString versionText_;
  QRectF versionRect_;
  QString versionShown_;
  QRectF detailBox_;
  double progressTop_ = 0;

  QPixmap back_, heading_, status_;
  QSize backSize_;
  double backDpr_ = 0, headingDpr_ = 0, statusDpr_ = 0;
  bool statusDirty_ = true;
  bool painted_ = false;
};

}  // namespace zv::ui
