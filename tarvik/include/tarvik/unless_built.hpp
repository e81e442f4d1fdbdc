#pragma once

namespace tarvik {

// A scope guard for a multi-step init: runs `undo` when it goes out of scope
// while `built` is still false. Each step that acquired something is followed
// by its guard, and init sets `built` once every step has succeeded, so a
// failing step unwinds the earlier ones in reverse order of acquisition, and a
// successful init keeps them all.
template <class Undo>
class UnlessBuilt {
public:
    UnlessBuilt(const bool& built, Undo undo) noexcept : built_(built), undo_(undo) {}
    UnlessBuilt(const UnlessBuilt&) = delete;
    UnlessBuilt& operator=(const UnlessBuilt&) = delete;
    ~UnlessBuilt() {
        if (!built_) {
            undo_();
        }
    }

private:
    const bool& built_;
    Undo undo_;
};

}  // namespace tarvik
