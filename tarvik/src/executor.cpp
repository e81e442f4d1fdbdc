/*
 * Runs the middlewares in order; each one calls next on the executor to pass control on. After the
 * last one, next dispatches the matched action, or answers 404 when there is none.
 */
#include <tarvik/executor.hpp>

#include <tarvik/response.hpp>

namespace tarvik {

Result<void> Executor::next() noexcept {
    if (index < middlewares.size()) {
        const Middleware& m = middlewares[index];
        // index is advanced before execute, so a middleware that calls next() reaches the
        // following middleware instead of itself.
        ++index;
        return m.execute(req, res, *this);
    }
    if (dispatchable_action != nullptr) {
        return dispatchable_action->dispatcher(dispatchable_action->action, req, res);
    }
    res.status = 404;
    res.body = "Not Found";
    return {};
}

}  // namespace tarvik
