#pragma once

#include <functional>
#include <utility>
#include <vector>

// A value that tells its listeners about every write, changed or not.
template <class T> class Observable {
public:
    using Listener = std::function<void(const T&)>;

    explicit Observable(T value = {}) : value_(std::move(value)) {}

    const T& get() const { return value_; }
    void set(T value) {
        value_ = std::move(value);
        for (const Listener& listener : listeners_)
            listener(value_);
    }
    void listen(Listener listener) { listeners_.push_back(std::move(listener)); }

private:
    T value_;
    std::vector<Listener> listeners_;
};
