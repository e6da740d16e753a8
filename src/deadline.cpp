/*
 * A timer thread waits up to the limit for the destructor to set done_, and cancels the
 * cancellable if it does not; the destructor joins before unref.
 */
#include "deadline.hpp"

Deadline::Deadline(std::chrono::milliseconds limit) : cancellable_(g_cancellable_new()) {
    timer_ = std::thread([this, limit] {
        std::unique_lock lock(mutex_);
        if (!finished_.wait_for(lock, limit, [this] { return done_; })) g_cancellable_cancel(cancellable_);
    });
}

Deadline::~Deadline() {
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    finished_.notify_one();
    timer_.join();
    g_object_unref(cancellable_);
}
