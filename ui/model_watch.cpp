/*
 * Coalesces model notifications: the first sets a shared flag and queues the handler, and later
 * ones return early until the queued call clears the flag.
 */
#include "ui/model_watch.h"

#include <QMetaObject>

namespace zv::ui {

ModelWatch::ModelWatch(std::shared_ptr<Model> model, QObject* context, std::function<void()> onChange)
    : model_(std::move(model)), context_(context), onChange_(std::move(onChange)) {
  id_ = model_->addObserver([this](Model::Field) {
    if (*pending_) return;
    *pending_ = true;
    // Copies, so the queued call stays valid if the watch is destroyed before it runs.
    auto pending = pending_;
    auto run = onChange_;
    QMetaObject::invokeMethod(
        context_,
        [pending, run] {
          *pending = false;
          run();
        },
        Qt::QueuedConnection);
  });
}

ModelWatch::~ModelWatch() { model_->removeObserver(id_); }

}  // namespace zv::ui
