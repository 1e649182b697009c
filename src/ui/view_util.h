#pragma once
// Small helpers of the views (not part of the interface's public face).

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/core/patterns.h"
#include "ui/morvish/component.h"
#include "ui/morvish/loop.h"

namespace vantrel::ui {

// `format` with each "%s" replaced by the next value, in order.
std::string fill(std::string format, const std::vector<std::string>& values);

// "512 bytes", "4.0 KB", "1.2 GB": powers of 1024, one decimal.
std::string size_text(std::int64_t bytes);

// A pattern as a row record {include, pattern, comment}, and back.
morvish::Value to_value(const core::Pattern& p);
morvish::Value to_value(const std::vector<core::Pattern>& patterns);
core::Pattern to_pattern(const morvish::Value& v);

// Runs `work` in a worker thread; `done` or `failed` then run on the loop's thread, but only
// while `owner`'s window still exists (a result that arrives after the window closed is
// dropped).
template <typename T>
void in_worker(const std::shared_ptr<morvish::Component>& owner, std::function<T()> work,
               std::function<void(T)> done, std::function<void(std::exception_ptr)> failed) {
  std::weak_ptr<morvish::Component> weak = owner;
  auto alive = [weak] {
    auto c = weak.lock();
    return c && c->root.valid() && c->root.exists();
  };
  morvish::EventLoop::current().run_in_worker<T>(
      std::move(work),
      [alive, done](T result) {
        if (alive()) done(std::move(result));
      },
      [alive, failed](std::exception_ptr error) {
        if (alive()) failed(error);
      });
}

}  // namespace vantrel::ui

namespace vantrel::ui {

// Shows the top-level window `dialog` over `master`'s window (transient for it when that
// window is visible, centred on it), grabs the input, and handles events and tasks until
// the dialog is closed.
void run_modal(const morvish::Widget& dialog, const morvish::Widget& master);

}  // namespace vantrel::ui
