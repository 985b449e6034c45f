/*
 * Paints the launcher window and places its links, button and progress line from the model's
 * state. sync(), the callback given to watch_, copies and wraps the model's texts, then relayout()
 * turns them into rectangles; painting only reads those results. The background, the heading and
 * the status texts are each kept as a pixmap and redrawn only when their own inputs change. The
 * view's paintEvent() copies the background, while the Front child, stacked above the snow, blends
 * the two text layers through paintFront().
 */
#include "ui/launcher_view.h"

#include <QDesktopServices>
#include <QDir>
#include <QFontMetricsF>
#include <QImageReader>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QPaintEvent>
#include <QPainter>
#include <QRadialGradient>
#include <QTextLayout>
#include <QToolTip>
#include <algorithm>
#include <cmath>

#include "ui/fonts.h"
#include "ui/link_text.h"
#include "ui/palette.h"
#include "ui/play_button.h"
#include "ui/progress_line.h"
#include "ui/shadow.h"
#include "ui/snow.h"
#include "ui/spaced.h"

// The artwork lives in this static library; its registration must be pulled
// in explicitly or the linker drops it.
static void registerLauncherResources() { Q_INIT_RESOURCE(launcher); }

namespace zv::ui {

const QString LauncherView::settingText = QStringLiteral("ЗИМНИЕ ХРОНИКИ СЕВЕРНЫХ ЗЕМЕЛЬ");
const QString LauncherView::descriptionText = QStringLiteral(
    "Метель замела тропы между деревнями, и до весны ещё сорок ночей.\n"
    "Разожги очаги, собери своих и доведи обоз до тёплого края.");
const QString LauncherView::defaultArtwork = QStringLiteral(":/bg.jpg");

namespace {

const double titleSize = 60, titleKern = -1.5;

QFont titleFont(bool italic) {
  QFont f = face(italic ? QStringLiteral("Georgia-Italic") : QStringLiteral("Georgia"), titleSize);
  // The spacing is part of the font, so widths measured with this font already include the
  // tightening.
  f.setLetterSpacing(QFont::AbsoluteSpacing, titleKern);
  return f;
}

QFont regular(double size) { return face(QStringLiteral("PTSans-Regular"), size); }

// `size` is in points, and painting on the result stays in points once the ratio is set. Rounding
// up keeps the last partial pixel: 101 points at ratio 1.5 take 152 pixels, not 151.
QPixmap blank(const QSizeF& size, double dpr) {
  QPixmap pm(QSize(int(std::ceil(size.width() * dpr)), int(std::ceil(size.height() * dpr))));
  pm.setDevicePixelRatio(dpr);
  pm.fill(Qt::transparent);
  return pm;
}

double deviceRatio(QPainter& p) { return p.device() ? p.device()->devicePixelRatioF() : 1.0; }

}  // namespace

// Everything above the snow that is plain painting: the header, the heading
// block and the status block's texts. It takes no mouse input.
class LauncherView::Front : public QWidget {
 public:
  explicit Front(LauncherView* view) : QWidget(view), view_(view) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
  }

 protected:
  void paintEvent(QPaintEvent* e) override {
    QPainter p(this);
    view_->paintFront(p, e->rect());
    if (!view_->painted_) {
      // Set before the signal, so a slot that leads to another paint cannot make it fire twice.
      view_->painted_ = true;
      emit view_->firstFramePainted();
    }
  }

 private:
  LauncherView* view_;
};

LauncherView::LauncherView(std::shared_ptr<Model> model, const QString& artwork, QWidget* parent)
    : QWidget(parent), watch_(std::move(model), this, [this] { sync(); }) {
  // Must come before the reader below, because the default artwork is a path inside these
  // resources.
  registerLauncherResources();
  setMinimumSize(int(viewWidth), int(minHeight));
  setMaximumWidth(int(viewWidth));
  resize(int(viewWidth), int(minHeight));
  // Qt no longer erases the widget first, so paintEvent() has to cover every pixel it is asked
  // for.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFocusPolicy(Qt::StrongFocus);

  QImageReader reader(artwork);
  reader.setAutoTransform(false);
  bg_ = reader.read();  // null when missing or undecodable: the shades go over plain night

  openUrl = [](const QUrl& url) { QDesktopServices::openUrl(url); };

  // Siblings stack in the order they are created: snow at the bottom, the texts over it, and the
  // progress line, links and button on top. Front spans the whole view, so a control created
  // before it would be painted over.
  snow_ = new Snow(this);
  front_ = new Front(this);
  progress_ = new ProgressLine(watch_.shared(), this);
  const std::shared_ptr<Model> m = watch_.shared();
  folder_ = new LinkText(QStringLiteral("Папка игры"), [this] {
    const QString root = QString::fromStdString(watch_.model().opts().root);
    QDir().mkpath(root);  // failure is fine: the file manager is asked anyway
    if (openUrl) openUrl(QUrl::fromLocalFile(root));
  }, this);
  check_ = new LinkText(QStringLiteral("Проверить файлы"), [this] { watch_.model().run(true); }, this);
  site_ = new LinkText(QString::fromUtf8(websiteHost), [this] {
    if (openUrl) openUrl(QUrl(QString::fromUtf8(websiteUrl)));
  }, this);
  button_ = new PlayButton(m, this);
  // Through relayout() this touches every child widget, so it can run only once all of them exist.
  sync();
  relayout();
}

LauncherView::~LauncherView() = default;

// The percentage is floored, so 0.437 shows as 43 and 0.999 as 99: 100 appears only once progress
// reaches 1. A negative progress, or a state other than downloading, leaves the status without a
// number.
QString LauncherView::statusLineFor(UIState state, const QString& status, double progress) {
  if (state == UIState::downloading && progress >= 0)
    return status + QStringLiteral("  %1 %").arg(qint64(std::floor(progress * 100)));
  return status;
}

// Breaks the whole text first and applies the limit afterwards. If the text needs four lines and
// maxLines is 2, the first line is kept as it is, and the second is made from everything after it,
// cut to the width with an ellipsis. A maxLines of 0 means no limit; empty text gives an empty
// list.
QStringList LauncherView::wrapLines(const QString& text, const QFont& font, double width, int maxLines) {
  QStringList out;
  if (text.isEmpty()) return out;
  QTextLayout layout(text, font);
  QTextOption opt;
  // A word wider than the column, such as a long path, is broken inside instead of running past
  // the edge.
  opt.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(opt);
  layout.beginLayout();
  QList<QTextLine> lines;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    // The next createLine() starts where this line ends, so the width has to be set before it is
    // called.
    line.setLineWidth(width);
    lines.push_back(line);
  }
  layout.endLayout();
  for (int i = 0; i < lines.size(); ++i) {
    const QTextLine& l = lines[i];
    if (maxLines > 0 && i == maxLines - 1 && lines.size() > maxLines) {
      // simplified() turns line breaks in the remaining text into spaces, so the ellipsis is
      // worked out on a single line.
      out << QFontMetricsF(font).elidedText(text.mid(l.textStart()).simplified(), Qt::ElideRight, width);
      break;
    }
    out << text.mid(l.textStart(), l.textLength()).trimmed();
  }
  return out;
}

// Hangs from the window's bottom edge: in a view 640 points high the block starts at y 508.
QRectF LauncherView::statusBlock() const {
  const double h = height();
  return QRectF(statusLeft, h - 132, statusWidth, statusHeight);
}

void LauncherView::sync() {
  const Model& m = watch_.model();
  statusText_ = statusLineFor(m.state(), QString::fromStdString(m.status()), m.progress());
  statusFailed_ = m.state() == UIState::failed;
  // Without a line limit, a long status grows downwards and takes its room from the detail text.
  statusLines_ = wrapLines(statusText_, regular(17), statusWidth, 0);
  detailText_ = QString::fromStdString(m.detail());
  versionText_ = QString::fromStdString(m.versionText());
  // Set before relayout(), which leaves a hidden link out of the row and gives its width to the
  // version text.
  check_->setVisible(!m.working());
  statusDirty_ = true;
  relayout();
  front_->update();
}

// Stacks the status lines and the progress line from the block's top down and pins the links row
// to its bottom; the detail text gets what is left between them. It reads the wrapped status and
// the texts that sync() stored, so those must be current before the call.
void LauncherView::relayout() {
  const QRectF block = statusBlock();
  const QFontMetricsF status(regular(17));
  // An empty status still takes one line's height, so the progress line does not jump up when the
  // text goes away.
  const double statusHeightNow = std::max<qsizetype>(1, statusLines_.size()) * status.lineSpacing();
  progressTop_ = block.top() + statusHeightNow + 12;
  progress_->setSlot(QRectF(block.left(), progressTop_, statusWidth, 9));

  // The links row sits on the block's bottom edge, its items centred on each other.
  const QFontMetricsF small(regular(13));
  double rowHeight = small.height();
  for (LinkText* l : {folder_, check_, site_}) rowHeight = std::max<double>(rowHeight, l->sizeHint().height());
  const double centre = block.bottom() - rowHeight / 2;
  const double rowTop = block.bottom() - rowHeight;

  // The row stays pinned whatever the status above it does, so the detail
  // keeps only the lines that end above the row, at most two.
  const QFont df = regular(14);
  const QFontMetricsF fd(df);
  const double detailTop = progressTop_ + 9 + 6;
  const double detailRoom = std::clamp(rowTop - detailTop, 0.0, 40.0);
  detailBox_ = QRectF(block.left(), detailTop, statusWidth, detailRoom);
  // The first line needs the font's full height, each further one only a line spacing. If both are
  // 17, a room of 40 fits 1 + int(23 / 17) = 2 lines, a room of 30 fits one and a room of 16 none.
  const int fitting = detailRoom < fd.height() ? 0 : 1 + int((detailRoom - fd.height()) / fd.lineSpacing());
  const int detailLines = std::min(2, fitting);
  // Zero must not reach wrapLines(), where it would mean no limit.
  detailLines_ = detailLines > 0 ? wrapLines(detailText_, df, statusWidth, detailLines) : QStringList();

  // The whole row belongs to the status column: the links keep their size
  // and spacing, and the version text gives up its end to an ellipsis.
  QList<LinkText*> links;
  double linksWidth = 0;
  for (LinkText* l : {folder_, check_, site_}) {
    // isHidden() reports only the link's own setting. isVisible() would also be false while the
    // window is not yet shown, and the first layout would lose the link.
    if (l == check_ && check_->isHidden()) continue;
    if (!links.isEmpty()) linksWidth += linkSpacing;
    linksWidth += l->sizeHint().width();
    links.push_back(l);
  }
  versionShown_.clear();
  if (!versionText_.isEmpty()) {
    // Room is left for the links and one more gap. It is rounded down because the text's width is
    // rounded up below: with a room of 180.6, a text 180.3 wide would advance the links by 181 and
    // push the last one out of the column.
    const double versionRoom = std::floor(statusWidth - linksWidth - linkSpacing);
    versionShown_ = small.horizontalAdvance(versionText_) <= versionRoom
                        ? versionText_
                        : small.elidedText(versionText_, Qt::ElideRight, std::max(0.0, versionRoom));
  }
  double x = block.left();
  versionRect_ = QRectF();
  if (!versionShown_.isEmpty()) {
    const double w = small.horizontalAdvance(versionShown_);
    versionRect_ = QRectF(x, centre - small.height() / 2, w, small.height());
    x += std::ceil(w) + linkSpacing;  // the links on whole points, the last inside the column
  }
  for (LinkText* l : links) {
    const QSize s = l->sizeHint();
    l->setGeometry(int(std::lround(x)), int(std::lround(centre - s.height() / 2.0)), s.width(), s.height());
    x += s.width() + linkSpacing;
  }

  // The button is centred on x 794, 78 points above the bottom edge, so it moves down with a
  // taller window.
  button_->setBox(QRectF(794 - PlayButton::boxWidth / 2, height() - 78 - PlayButton::boxHeight / 2,
                         PlayButton::boxWidth, PlayButton::boxHeight));
  snow_->setGeometry(rect());
  front_->setGeometry(rect());
}

void LauncherView::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  statusDirty_ = true;
  relayout();
}

bool LauncherView::event(QEvent* e) {
  if (e->type() != QEvent::ToolTip) return QWidget::event(e);
  // A version label that gave up its end to an ellipsis shows the whole
  // title while the pointer rests on it.
  auto* help = static_cast<QHelpEvent*>(e);
  if (versionShown_ != versionText_ && versionRect_.contains(help->pos())) {
    // Given the rectangle, Qt hides the tip as soon as the pointer leaves the label.
    QToolTip::showText(help->globalPos(), versionText_, this, versionRect_.toAlignedRect());
  } else {
    QToolTip::hideText();
    e->ignore();
  }
  return true;
}

void LauncherView::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
    button_->activate();
    return;
  }
  QWidget::keyPressEvent(e);
}

// Rebuilt only for a new size or pixel ratio; the picture itself is read once, in the constructor.
// The order matters: plain night, then the picture, then the shades that darken it under the
// texts, and the warm glow last.
const QPixmap& LauncherView::backLayer(double dpr) {
  if (backDpr_ == dpr && backSize_ == size()) return back_;
  backDpr_ = dpr;
  backSize_ = size();
  const double w = width(), h = height();
  // Opaque, so each frame copies it instead of blending it.
  back_ = QPixmap(QSize(int(std::ceil(w * dpr)), int(std::ceil(h * dpr))));
  back_.setDevicePixelRatio(dpr);
  back_.fill(night());
  QPainter p(&back_);
  p.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
  p.fillRect(QRectF(0, 0, w, h), night());

  if (!bg_.isNull()) {
    // Cover: scale uniformly until both sides fill the box, centred, overflow cut.
    const double scale = std::max(w / bg_.width(), h / bg_.height());
    // A 1920 by 1080 picture in a 960 by 640 box gets the scale max(0.5, 0.593), is drawn about
    // 1138 by 640, and loses some 89 points on each side.
    const QSizeF drawn(bg_.width() * scale, bg_.height() * scale);
    const QRectF target((w - drawn.width()) / 2, (h - drawn.height()) / 2, drawn.width(), drawn.height());
    p.save();
    p.setClipRect(QRectF(0, 0, w, h));
    p.drawImage(target, bg_);
    p.restore();
  }

  // A gradient keeps its end colours beyond its outer stops. This fill covers the whole box, yet
  // changes nothing from 0.62 of the width onwards; likewise the bottom shade leaves the upper
  // 0.58 alone and the top one everything below 0.13 of the height.
  QLinearGradient left(0, 0, w, 0);
  left.setColorAt(0, faded(night(), 0.86));
  left.setColorAt(0.35, faded(night(), 0.59));
  left.setColorAt(0.62, faded(night(), 0));
  p.fillRect(QRectF(0, 0, w, h), left);

  QLinearGradient bottom(0, 0, 0, h);
  bottom.setColorAt(0.58, faded(night(), 0));
  bottom.setColorAt(1, faded(night(), 0.92));
  p.fillRect(QRectF(0, 0, w, h), bottom);

  QLinearGradient top(0, 0, 0, 0.13 * h);
  top.setColorAt(0, faded(night(), 0.60));
  top.setColorAt(1, faded(night(), 0));
  p.fillRect(QRectF(0, 0, w, h), top);

  // Fading to the same colour at zero opacity is what "to clear" means with
  // premultiplied interpolation: no darker fringe half-way.
  const QColor warm = rgb(1.0, 0.67, 0.31);
  QRadialGradient glow(QPointF(0.17 * w, 0.39 * h), 330);
  glow.setColorAt(0, faded(warm, 0.15));
  glow.setColorAt(1, faded(warm, 0));
  p.fillRect(QRectF(0, 0, w, h), glow);
  return back_;
}

// Works down the column with `y` as the top of the next item. drawText() takes a baseline, so the
// font's ascent is added wherever text is drawn directly.
void LauncherView::paintHeading(QPainter& p) const {
  Spaced header(QStringLiteral("ZELVANOR"), 12, faded(ink(), 0.65), 2.6);
  const QSizeF he = header.extent();
  header.draw(p, QPointF(480 - he.width() / 2, 19 - he.height() / 2));

  // The heading column starts at (50, 116).
  double y = 116;
  Spaced setting(settingText, 13, amber(), 3.4);
  setting.draw(p, QPointF(50, y));
  y += setting.extent().height() + 10;

  const QFont plain = titleFont(false), italic = titleFont(true);
  const QFontMetricsF fp(plain), fi(italic);
  // Both title fonts stand on one baseline, so the line takes the larger ascent and the larger
  // descent of the two, and neither is cut.
  const double ascent = std::max(fp.ascent(), fi.ascent());
  const double lineHeight = ascent + std::max(fp.descent(), fi.descent());
  const QString first = QStringLiteral("Короче, "), word = QStringLiteral("мирвенга");
  const QRectF titleBox(50, y, fp.horizontalAdvance(first) + fi.horizontalAdvance(word), lineHeight);
  const double baseline = y + ascent;
  drawWithShadow(p, titleBox, QColor(0, 0, 0, 115), 7, QPointF(0, 2), [&](QPainter& q) {
    q.setPen(ink());
    q.setFont(plain);
    q.drawText(QPointF(50, baseline), first);
    q.setFont(italic);
    // The advance of the first part includes its trailing space, which is what keeps the two words
    // apart.
    q.drawText(QPointF(50 + fp.horizontalAdvance(first), baseline), word);
  });
  y += lineHeight + 12;

  const QFont desc = regular(15);
  const QFontMetricsF fd(desc);
  p.setFont(desc);
  p.setPen(faded(ink(), 0.78));
  for (const QString& line : descriptionText.split(QLatin1Char('\n'))) {
    p.drawText(QPointF(50, y + fd.ascent()), line);
    y += fd.lineSpacing() + 3;
  }
}

// The pixel ratio is the only key, because the heading's texts and positions are constants.
// Anything added to it that follows the window's size or the model would go stale here. Painting
// outside headingBand() is cut off by the pixmap's edge.
const QPixmap& LauncherView::headingLayer(double dpr) {
  if (headingDpr_ == dpr) return heading_;
  headingDpr_ = dpr;
  heading_ = blank(headingBand().size(), dpr);
  QPainter p(&heading_);
  p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
  paintHeading(p);
  return heading_;
}

// Draws at the places relayout() worked out. The font sizes 17, 14 and 13 and the 9 + 6 below the
// progress line's top have to match the ones used there, or the texts drift from the boxes
// measured for them.
void LauncherView::paintStatus(QPainter& p) const {
  const QRectF block = statusBlock();
  const QFont sf = regular(17);
  const QFontMetricsF fs(sf);
  p.setFont(sf);
  p.setPen(statusFailed_ ? rgb(1.0, 0.55, 0.47) : ink());
  double y = block.top();
  for (const QString& line : statusLines_) {
    p.drawText(QPointF(block.left(), y + fs.ascent()), line);
    y += fs.lineSpacing();
  }

  const QFont df = regular(14);
  const QFontMetricsF fd(df);
  p.setFont(df);
  p.setPen(faded(ink(), 0.75));
  y = progressTop_ + 9 + 6;
  for (const QString& line : detailLines_) {
    p.drawText(QPointF(block.left(), y + fd.ascent()), line);
    y += fd.lineSpacing();
  }

  if (!versionShown_.isEmpty()) {
    const QFont vf = regular(13);
    p.setFont(vf);
    p.setPen(faded(ink(), 0.50));
    p.drawText(QPointF(versionRect_.left(), versionRect_.top() + QFontMetricsF(vf).ascent()), versionShown_);
  }
}

// The flag stands for the texts and their places, so code that changes either has to set it, as
// sync() and resizeEvent() do; otherwise the old picture stays on screen.
const QPixmap& LauncherView::statusLayer(double dpr) {
  if (!statusDirty_ && statusDpr_ == dpr) return status_;
  statusDirty_ = false;
  statusDpr_ = dpr;
  // Only the block's own band, so a frame blends no more than it must.
  const QRect band = statusBand();
  status_ = blank(band.size(), dpr);
  QPainter p(&status_);
  p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
  // paintStatus() works in view coordinates, while the pixmap starts at the band's corner. In a
  // view 640 high the band starts at y 468, so a status line at 508 lands 40 points down the
  // pixmap.
  p.translate(-band.topLeft());
  paintStatus(p);
  return status_;
}

void LauncherView::paintEvent(QPaintEvent* e) {
  QPainter p(this);
  const QPixmap& back = backLayer(deviceRatio(p));
  p.setCompositionMode(QPainter::CompositionMode_Source);
  // Widgets above that are not opaque make the view repaint beneath them, so the copy is limited
  // to the region asked for.
  p.setClipRegion(e->region());
  p.drawPixmap(0, 0, back);
}

// A layer outside the dirty rectangle is neither blended nor rebuilt; a stale status layer waits
// for the first paint that touches its band.
void LauncherView::paintFront(QPainter& p, const QRect& dirty) {
  const double dpr = deviceRatio(p);
  if (dirty.intersects(headingBand())) p.drawPixmap(0, 0, headingLayer(dpr));
  const QRect band = statusBand();
  if (dirty.intersects(band)) p.drawPixmap(band.topLeft(), statusLayer(dpr));
}

QRect LauncherView::headingBand() const {
  // The header and the heading column, with room for the title's shadow and
  // for a wider fallback face; the rest of the top is never blended.
  return QRect(0, 0, 680, 340);
}

QRect LauncherView::statusBand() const {
  // Status, detail and version texts; a wrapped status may reach above the block.
  const QRectF block = statusBlock();
  // Spans from 40 points above the block to the window's bottom edge: 468 to 640 in a view 640
  // high.
  return QRectF(0, block.top() - 40, block.right() + 10, height() - (block.top() - 40)).toAlignedRect();
}

}  // namespace zv::ui
