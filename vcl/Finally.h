// A protected region's closing step: runs when the scope ends, on every path.
#pragma once

#include <utility>

namespace vcl {

template <class F> class Finally {
public:
    explicit Finally(F Step) : step_(std::move(Step)) {}
    Finally(const Finally&) = delete;
    Finally& operator=(const Finally&) = delete;
    ~Finally() { step_(); }

private:
    F step_;
};

} // namespace vcl
