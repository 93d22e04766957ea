/*
 * Tells how much stack the current thread has left and runs a function on a fresh, large stack.
 * The fresh stack belongs to a new thread that the caller waits for, so the call still behaves
 * like an ordinary one, exceptions included.
 */
#include "zarn_ast/stack.hpp"

#include <pthread.h>

#include <cstdint>
#include <exception>

namespace zarn_ast::stack {

namespace {

// Size of each extra stack segment. Only the pages actually used are committed.
constexpr std::size_t segment_size = 64 * 1024 * 1024;

struct Bounds {
    std::uintptr_t low = 0; // lowest usable address; 0 when unknown
};

// If either query fails, `low` stays 0, which `remaining` reports as unlimited.
Bounds current_bounds() {
    Bounds bounds;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void* addr = nullptr;
        std::size_t size = 0;
        if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
            std::size_t guard = 0;
            pthread_attr_getguardsize(&attr, &guard);
            bounds.low = reinterpret_cast<std::uintptr_t>(addr) + guard;
        }
        pthread_attr_destroy(&attr);
    }
    return bounds;
}

// Lives on the caller's stack, which is sound because the caller joins the thread before
// returning.
struct Job {
    const std::function<void()>* fn;
    std::exception_ptr error;
};

void* run_job(void* arg) {
    auto* job = static_cast<Job*>(arg);
    // An exception leaving a thread's start function would end the process, so it is carried back
    // in `job->error`.
    try {
        (*job->fn)();
    } catch (...) {
        job->error = std::current_exception();
    }
    return nullptr;
}

} // namespace

std::size_t remaining() {
    // Measured once per thread, since each has its own stack.
    thread_local const Bounds bounds = current_bounds();
    if (bounds.low == 0) {
        return SIZE_MAX;
    }
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    return here > bounds.low ? here - bounds.low : 0;
}

// `fn` normally sees the new thread's `thread_local` variables, not the caller's.
void run_on_new_stack(const std::function<void()>& fn) {
    Job job{&fn, nullptr};
    pthread_attr_t attr;
    pthread_t thread;
    bool started = false;
    if (pthread_attr_init(&attr) == 0) {
        if (pthread_attr_setstacksize(&attr, segment_size) == 0) {
            started = pthread_create(&thread, &attr, run_job, &job) == 0;
        }
        pthread_attr_destroy(&attr);
    }
    if (!started) {
        // No thread to be had: continue here and hope the remaining stack suffices.
        fn();
        return;
    }
    // Joining first makes `job.error` final before it is read.
    pthread_join(thread, nullptr);
    if (job.error) {
        std::rethrow_exception(job.error);
    }
}

} // namespace zarn_ast::stack
