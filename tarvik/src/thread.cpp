/*
 * Starts a POSIX thread with a fixed stack size and guard size, and joins it at most once by
 * tracking whether a join is still owed.
 */
#include <tarvik/thread.hpp>

#include <cerrno>

namespace tarvik {

Result<Thread> Thread::start(void* (*entry)(void*), void* arg) noexcept {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) {
        return fail(errnoToError(rc));
    }
    // Attribute errors are carried in rc rather than returned, so the attributes are destroyed on
    // every path once init has succeeded.
    int rc = pthread_attr_setstacksize(&attr, kStackSize);
    if (rc == 0) {
        rc = pthread_attr_setguardsize(&attr, kGuardSize);
    }
    Thread t;
    if (rc == 0) {
        rc = pthread_create(&t.handle_, &attr, entry, arg);
    }
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        return fail(rc == EAGAIN ? Error::SystemResources : errnoToError(rc));
    }
    // Only a created thread is joinable. join on a failed or already-joined Thread does nothing.
    t.joinable_ = true;
    return t;
}

void Thread::join() noexcept {
    if (joinable_) {
        pthread_join(handle_, nullptr);
        joinable_ = false;
    }
}

}  // namespace tarvik
