// A time limit for blocking GLib calls that have none of their own, such as a D-Bus exchange
// with a service that never answers or the output of a child that never ends: a cancellable
// that cancels itself when the time is up.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds limit);
    ~Deadline();
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    // For every call that the limit bounds.
    GCancellable* cancellable() const { return cancellable_; }
    // Whether the time ran out (and the calls given the cancellable were cancelled).
    bool expired() const { return g_cancellable_is_cancelled(cancellable_); }

private:
    GCancellable* cancellable_;
    std::mutex mutex_;
    std::condition_variable finished_;
    bool done_ = false;
    std::thread timer_;
};
