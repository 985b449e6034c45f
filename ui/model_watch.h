// How a view follows the model: the model announces each field just before it
// assigns it, so a view must not read the model inside the notification. The
// watch gathers every announcement of one event-loop turn into one queued
// call, which then sees the new values.
#pragma once

#include <QObject>
#include <functional>
#include <memory>

#include "app/model.h"

namespace zv::ui {

class ModelWatch {
 public:
  // `onChange` runs on the main thread, once per burst of changes, with
  // `context` alive (it is dropped when `context` is destroyed first).
  ModelWatch(std::shared_ptr<Model> model, QObject* context, std::function<void()> onChange);
  ~ModelWatch();
  ModelWatch(const ModelWatch&) = delete;
  ModelWatch& operator=(const ModelWatch&) = delete;

  Model& model() const { return *model_; }
  const std::shared_ptr<Model>& shared() const { return model_; }

 private:
  std::shared_ptr<Model> model_;
  QObject* context_;
  std::function<void()> onChange_;
  std::shared_ptr<bool> pending_ = std::make_shared<bool>(false);
  int id_ = 0;
};

}  // namespace zv::ui
