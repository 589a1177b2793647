// The runtime cleanup's fence table of one workspace state: one fence per
// runtime generation whose cleanup is running, keyed by the compact JSON text
// of its identity. A fence is two one-shot watches: the fence flag (raised by
// the cleanup's worker once the generation's remote-debug session is revoked)
// and the result (none for a full release, else an error code). Callers that
// arrive while a fence stands join it and read the same result.
//
// Each watch has one writer; a writer that goes away without writing counts
// as raised (fence) or as a lost result (result), so no reader waits forever.
// Everything lives on the daemon's state thread; the table's lock is an
// asynchronous mutex of its own (not the engine's), held only to look a
// fence up, insert or remove it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/async_lock.hpp"

namespace workspace::core {

//! The result watch of one cleanup: pending until its writer sets it.
struct CleanupResultCell {
  //! Set once: an empty inner value when everything was released, else the
  //! error code.
  std::optional<std::optional<std::string>> value;
  //! The writer went away; without a value the result is lost.
  bool writer_gone = false;
  platform::WakeAllNotifier changed;

  //! Whether waiting is over (a value, or no writer left to give one).
  bool settled() const { return value.has_value() || writer_gone; }
};

//! The fence watch of one cleanup: a flag raised once.
struct CleanupFenceCell {
  bool raised = false;
  bool writer_gone = false;
  platform::WakeAllNotifier changed;

  //! A fence whose writer is gone counts as raised.
  bool passed() const { return raised || writer_gone; }
};

//! The one writer of a result watch; dropping it unset loses the result.
class CleanupResultWriter {
 public:
  CleanupResultWriter() = default;
  explicit CleanupResultWriter(std::shared_ptr<CleanupResultCell> cell) : cell_(std::move(cell)) {}
  CleanupResultWriter(CleanupResultWriter&& other) noexcept : cell_(std::exchange(other.cell_, nullptr)) {}
  CleanupResultWriter& operator=(CleanupResultWriter&& other) noexcept {
    if (this != &other) {
      drop();
      cell_ = std::exchange(other.cell_, nullptr);
    }
    return *this;
  }
  CleanupResultWriter(CleanupResultWriter const&) = delete;
  CleanupResultWriter& operator=(CleanupResultWriter const&) = delete;
  ~CleanupResultWriter() { drop(); }

  //! Writes the outcome (the first write only) and wakes the readers.
  void set(std::optional<std::string> outcome) {
    if (!cell_ || cell_->value) return;
    cell_->value = std::move(outcome);
    cell_->changed.notify_all();
  }
  //! Whether this writer writes `cell`.
  bool writes(std::shared_ptr<CleanupResultCell> const& cell) const { return cell_ && cell_ == cell; }
  //! Gives the writer up; readers of an unset watch then see a lost result.
  void drop() {
    if (auto cell = std::exchange(cell_, nullptr)) {
      cell->writer_gone = true;
      cell->changed.notify_all();
    }
  }

 private:
  std::shared_ptr<CleanupResultCell> cell_;
};

//! The one writer of a fence watch; dropping it counts as raising the fence.
class CleanupFenceWriter {
 public:
  CleanupFenceWriter() = default;
  explicit CleanupFenceWriter(std::shared_ptr<CleanupFenceCell> cell) : cell_(std::move(cell)) {}
  CleanupFenceWriter(CleanupFenceWriter&& other) noexcept : cell_(std::exchange(other.cell_, nullptr)) {}
  CleanupFenceWriter& operator=(CleanupFenceWriter&& other) noexcept {
    if (this != &other) {
      drop();
      cell_ = std::exchange(other.cell_, nullptr);
    }
    return *this;
  }
  CleanupFenceWriter(CleanupFenceWriter const&) = delete;
  CleanupFenceWriter& operator=(CleanupFenceWriter const&) = delete;
  ~CleanupFenceWriter() { drop(); }

  void raise() {
    if (!cell_ || cell_->raised) return;
    cell_->raised = true;
    cell_->changed.notify_all();
  }
  void drop() {
    if (auto cell = std::exchange(cell_, nullptr)) {
      cell->writer_gone = true;
      cell->changed.notify_all();
    }
  }

 private:
  std::shared_ptr<CleanupFenceCell> cell_;
};

//! What the table keeps of a running cleanup: the readers of its watches.
struct CleanupFence {
  std::shared_ptr<CleanupResultCell> result;
  std::shared_ptr<CleanupFenceCell> fence;
};

struct CleanupFences {
  //! Guards `fences`; never held across a wait for anything else.
  platform::AsyncMutex lock;
  //! Cleanup key -> the running cleanup's fence.
  std::map<std::string, CleanupFence> fences;
  //! Cleanups this table started (joins not counted); for tests and logs.
  std::uint64_t started = 0;
};

}  // namespace workspace::core
